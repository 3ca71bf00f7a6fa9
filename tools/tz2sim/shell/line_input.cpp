#include "line_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#ifdef TZ2_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace tz2sim {

// ---- signals -------------------------------------------------------------------------------

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_interrupt = 0;
volatile std::sig_atomic_t g_stop = 0;
// SIGPIPE: whoever read the output has gone, which ends the shell too.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_old[kSignalCount];

void on_signal(int sig) {
    const int saved = errno;
    if (sig == SIGINT)
        g_interrupt = 1;
    else
        g_stop = sig;
    const char b = 1;
    (void)!::write(g_pipe[1], &b, 1);
    errno = saved;
}

void drain() {
    char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

// Waits until `fd` is readable, a signal is noted or `timeout_ms` passes
// (-1: no limit): 1 readable, 0 otherwise.
int wait_readable(int fd, int timeout_ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
    const int n = ::poll(p, 2, timeout_ms);
    if (n <= 0) return 0;
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

constexpr int kIdleMs = 10;

}  // namespace

StopSignals::StopSignals() {
    if (g_pipe[0] >= 0) throw std::logic_error("one StopSignals at a time");
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    g_interrupt = 0;
    g_stop = 0;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted writes keep the output whole; poll() is woken by the pipe.
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &g_old[i]);
}

StopSignals::~StopSignals() {
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_old[i], nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int StopSignals::fd() const { return g_pipe[0]; }

bool StopSignals::take_interrupt() {
    if (!g_interrupt) return false;
    g_interrupt = 0;
    if (!g_stop) drain();
    return true;
}

int StopSignals::stop() const { return g_stop; }

// ---- completion ----------------------------------------------------------------------------

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::size_t word_start(const std::string &before) {
    const std::size_t sp = before.find_last_of(" \t\"");
    return sp == std::string::npos ? 0 : sp + 1;
}

}  // namespace

std::vector<std::string> complete_word(const std::string &before,
                                       const std::vector<std::string> &words) {
    const std::string word = lower(before.substr(word_start(before)));
    std::vector<std::string> out, seen;
    for (const std::string &w : words) {
        // Names are read in any case: "hook" and "HOOK" are one word.
        const std::string l = lower(w);
        if (l.compare(0, word.size(), word) != 0 ||
            std::find(seen.begin(), seen.end(), l) != seen.end())
            continue;
        seen.push_back(l);
        out.push_back(w);
    }
    return out;
}

std::string common_prefix(const std::vector<std::string> &matches) {
    if (matches.empty()) return {};
    std::string p = matches.front();
    for (const std::string &m : matches) {
        std::size_t n = 0;
        while (n < p.size() && n < m.size() &&
               std::tolower(static_cast<unsigned char>(p[n])) ==
                   std::tolower(static_cast<unsigned char>(m[n])))
            ++n;
        p.resize(n);
    }
    return p;
}

// ---- plain lines ---------------------------------------------------------------------------

namespace {

class StreamInput : public LineInput {
  public:
    StreamInput(std::istream &in, std::ostream &out, bool prompt)
        : in_(in), out_(out), prompt_(prompt) {}
    Got read(const Prompt &prompt, std::string &line, const Idle &) override {
        if (prompt_) out_ << prompt() << std::flush;
        return std::getline(in_, line) ? Got::Line : Got::End;
    }
    void show(const std::string &text) override { out_ << text << std::flush; }

  private:
    std::istream &in_;
    std::ostream &out_;
    bool prompt_;
};

class FdInput : public LineInput {
  public:
    FdInput(int fd, std::ostream &out, bool prompt, StopSignals &signals)
        : fd_(fd), out_(out), prompt_(prompt), signals_(signals) {}

    Got read(const Prompt &prompt, std::string &line, const Idle &idle) override {
        if (prompt_) out_ << prompt() << std::flush;
        for (;;) {
            if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return Got::Line;
            }
            if (ended_ || signals_.stop()) {
                if (pending_.empty() || signals_.stop()) return Got::End;
                line.swap(pending_);
                pending_.clear();
                return Got::Line;
            }
            if (signals_.take_interrupt()) return Got::Interrupted;
            if (wait_readable(fd_, idle ? kIdleMs : -1) == 0) {
                if (idle) idle();
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0)
                ended_ = true;
            else
                pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void show(const std::string &text) override { out_ << text << std::flush; }

  private:
    int fd_;
    std::ostream &out_;
    bool prompt_;
    StopSignals &signals_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<LineInput> stream_input(std::istream &in, std::ostream &out, bool prompt) {
    return std::make_unique<StreamInput>(in, out, prompt);
}

std::unique_ptr<LineInput> fd_input(int fd, std::ostream &out, bool prompt,
                                    StopSignals &signals) {
    return std::make_unique<FdInput>(fd, out, prompt, signals);
}

// ---- the line editor -----------------------------------------------------------------------

#ifdef TZ2_HAVE_LIBEDIT

namespace {

// What the reading function hands the editor for Ctrl-C: a key bound to
// clearing the line (Ctrl-], which nothing else uses here).
constexpr wchar_t kClearKey = 0x1d;

class EditInput : public LineInput {
  public:
    EditInput(int fd, StopSignals &signals, const std::string &history_file, Completer complete)
        : fd_(fd), signals_(signals), history_file_(history_file), complete_(std::move(complete)) {
        in_ = ::fdopen(::dup(fd), "r");
        out_ = stdout;
        el_ = el_init("tz2sim", in_, out_, stderr);
        hist_ = history_init();
        HistEvent ev;
        history(hist_, &ev, H_SETSIZE, 1000);
        history(hist_, &ev, H_SETUNIQUE, 1);
        if (!history_file_.empty()) history(hist_, &ev, H_LOAD, history_file_.c_str());
        el_set(el_, EL_CLIENTDATA, this);
        el_set(el_, EL_EDITOR, "emacs");
        el_set(el_, EL_HIST, history, hist_);
        el_set(el_, EL_PROMPT, &EditInput::prompt_text);
        el_set(el_, EL_GETCFN, &EditInput::get_char);
        // Wide names: libedit keeps them as given (the narrow call copies
        // them and never frees the copies).
        el_wset(el_, EL_ADDFN, L"tz2-complete", L"complete a word of the language",
                &EditInput::complete);
        el_wset(el_, EL_ADDFN, L"tz2-clear-line", L"drop the line being typed",
                &EditInput::clear_line);
        el_set(el_, EL_BIND, "^I", "tz2-complete", nullptr);
        el_set(el_, EL_BIND, "^]", "tz2-clear-line", nullptr);
        el_source(el_, nullptr);  // the user's ~/.editrc
    }
    ~EditInput() override {
        el_end(el_);
        history_end(hist_);
        std::fclose(in_);
    }

    Got read(const Prompt &prompt, std::string &line, const Idle &idle) override {
        prompt_ = &prompt;
        idle_ = &idle;
        editing_ = true;
        int count = 0;
        const char *got = el_gets(el_, &count);
        editing_ = false;
        if (got == nullptr || count <= 0 || signals_.stop()) {
            if (!signals_.stop()) std::fputs("\n", out_);
            std::fflush(out_);
            return Got::End;
        }
        line.assign(got, static_cast<std::size_t>(count));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) {
            HistEvent ev;
            history(hist_, &ev, H_ENTER, line.c_str());
            // Saved at once: a terminal that goes away does not lose it.
            if (!history_file_.empty()) history(hist_, &ev, H_SAVE, history_file_.c_str());
        }
        return Got::Line;
    }

    void show(const std::string &text) override {
        if (!editing_) {
            std::fputs(text.c_str(), out_);
            std::fflush(out_);
            return;
        }
        // Over the line being typed, then the prompt and that line again.
        std::fputs("\r\033[K", out_);
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
        el_set(el_, EL_REFRESH);
    }

  private:
    static EditInput &of(EditLine *el) {
        void *p = nullptr;
        el_get(el, EL_CLIENTDATA, &p);
        return *static_cast<EditInput *>(p);
    }
    static char *prompt_text(EditLine *el) {
        EditInput &self = of(el);
        self.prompt_now_ = self.prompt_ && *self.prompt_ ? (*self.prompt_)() : "> ";
        return self.prompt_now_.data();
    }
    static int get_char(EditLine *el, wchar_t *c) {
        EditInput &self = of(el);
        for (;;) {
            if (self.signals_.stop()) return -1;
            if (self.signals_.take_interrupt()) {
                *c = kClearKey;
                return 1;
            }
            const bool idle = self.idle_ && *self.idle_;
            if (wait_readable(self.fd_, idle ? kIdleMs : -1) == 0) {
                if (idle) (*self.idle_)();
                continue;
            }
            unsigned char b = 0;
            const ssize_t n = ::read(self.fd_, &b, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return 0;
            *c = static_cast<wchar_t>(b);
            return 1;
        }
    }
    static unsigned char clear_line(EditLine *el, int) {
        const LineInfo *li = el_line(el);
        el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
        li = el_line(el);
        el_deletestr(el, static_cast<int>(li->cursor - li->buffer));
        return CC_REFRESH;
    }
    static unsigned char complete(EditLine *el, int) {
        EditInput &self = of(el);
        const LineInfo *li = el_line(el);
        const std::string before(li->buffer, li->cursor);
        const std::vector<std::string> matches =
            self.complete_ ? self.complete_(before) : std::vector<std::string>{};
        if (matches.empty()) return CC_REFRESH_BEEP;
        const std::size_t typed = before.size() - word_start(before);
        const std::string common = common_prefix(matches);
        if (matches.size() == 1 || common.size() > typed) {
            el_deletestr(el, static_cast<int>(typed));
            el_insertstr(el, (matches.size() == 1 ? matches.front() + " " : common).c_str());
            return CC_REFRESH;
        }
        // Several and nothing more in common: list them under the line.
        std::string list = "\n";
        for (const std::string &m : matches) list += m + "  ";
        list += "\n";
        std::fputs(list.c_str(), self.out_);
        return CC_REDISPLAY;
    }

    int fd_;
    StopSignals &signals_;
    std::string history_file_;
    Completer complete_;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    EditLine *el_ = nullptr;
    History *hist_ = nullptr;
    const Prompt *prompt_ = nullptr;
    const Idle *idle_ = nullptr;
    std::string prompt_now_;
    bool editing_ = false;
};

}  // namespace

std::unique_ptr<LineInput> edit_input(int fd, StopSignals &signals,
                                      const std::string &history_file, Completer complete) {
    return std::make_unique<EditInput>(fd, signals, history_file, std::move(complete));
}

#else

std::unique_ptr<LineInput> edit_input(int, StopSignals &, const std::string &, Completer) {
    return nullptr;
}

#endif

}  // namespace tz2sim
