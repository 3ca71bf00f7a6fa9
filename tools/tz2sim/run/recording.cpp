#include "recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "time_text.h"

namespace tz2sim {

namespace {

bool same_word(const std::string &a, const char *b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

std::size_t skip_blanks(const std::string &s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

std::size_t word_end(const std::string &s, std::size_t i) {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    return i;
}

// Seconds with as many decimals as the nanoseconds need: 1.104993125s.
std::string time_words(Time t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(t / 1000000000),
                  static_cast<long long>(t % 1000000000));
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

}  // namespace

std::string statement_without_time(const std::string &text) {
    const std::size_t b = skip_blanks(text, 0);
    const std::size_t e = word_end(text, b);
    const std::string first = text.substr(b, e - b);
    if (!same_word(first, "at") && !same_word(first, "after")) return text.substr(b);
    const std::size_t tb = skip_blanks(text, e);
    const std::size_t te = word_end(text, tb);
    // "after WHAT within TIME ..." waits for a happening: it keeps its words.
    if (!parse_time(text.substr(tb, te - tb))) return text.substr(b);
    return text.substr(skip_blanks(text, te));
}

Recording::~Recording() {
    if (fd_ >= 0) ::close(fd_);
}

bool Recording::open(const std::string &path, const std::string &what, bool reader, bool loopback,
                     std::uint64_t seed, std::string &error) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    std::string head = "# " + what + ", kept as a scenario: tz2sim run" +
                       (seed != 1 ? " --seed " + std::to_string(seed) : std::string()) + " " +
                       path + " plays it again.\n" +
                       "# The expectations of the session are kept as comments; add or\n"
                       "# uncomment those the replay must meet.\n";
    if (reader) head += "board reader\n";
    if (loopback) head += "board loopback\n";
    // The session loaded the module at power-on; said so, a `load` typed
    // later does not leave the replay's start without it.
    head += "load\n";
    write(head);
    if (!ok_) error = path + ": " + error_;
    return ok_;
}

void Recording::write(const std::string &text) {
    if (fd_ < 0 || !ok_) return;
    // One write a statement: a recording cut short ends on a whole line.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok_ = false;
            error_ = n < 0 ? std::strerror(errno) : "nothing written";
            // A piece of a line (the file size limit, a full disk) is taken back.
            if (done > 0) (void)!::ftruncate(fd_, static_cast<off_t>(size_));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    size_ += text.size();
}

void Recording::line(Time t, const std::string &text) {
    last_ = t;
    write("at " + time_words(t) + " " + text + "\n");
}

void Recording::comment(Time t, const std::string &text) {
    write("# at " + time_words(t) + " " + text + "\n");
}

void Recording::statement(Time t, const Statement &st) {
    if (std::holds_alternative<Advance>(st.action)) return;
    const std::string text = statement_without_time(st.text);
    const auto *e = std::get_if<Expect>(&st.action);
    // The session's own checks; one that starts a statement is a stimulus.
    if (e != nullptr && e->then == nullptr)
        comment(t, text);
    else
        line(t, text);
}

void Recording::end(Time t, Time final_step) {
    // A run ends a step past its last time; the line before it, when it can,
    // so the replay stops where the session did.
    const Time to = t - final_step >= last_ ? t - final_step : t;
    write("# the session ended at " + time_words(t) + "\nat " + time_words(to) + "\n");
}

std::string Recording::process(Time t, const void *proc, int pid, int uid,
                               const std::vector<std::string> &taken) {
    auto it = names_.find(proc);
    if (it != names_.end()) return it->second;
    std::string base = "pid" + std::to_string(pid < 0 ? 0 : pid);
    std::string name = base;
    const auto used = [&](const std::string &n) {
        for (const auto &[p, x] : names_)
            if (x == n) return true;
        for (const std::string &x : taken)
            if (x == n) return true;
        return false;
    };
    for (int k = 2; used(name); ++k) name = base + "_" + std::to_string(k);
    names_.emplace(proc, name);
    line(t, "process " + name + (uid != 0 ? " uid " + std::to_string(uid) : std::string()));
    return name;
}

}  // namespace tz2sim
