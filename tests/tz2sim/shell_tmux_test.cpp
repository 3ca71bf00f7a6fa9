// `tz2sim shell` at a real terminal: a tmux session types into it and reads
// its screen. Each look at the screen is polled against a deadline of tens of
// seconds, never a fixed sleep, so a loaded machine only makes it slower.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#ifdef TZ2SIM_LINE_EDITING

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

std::string sh_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string output_of(const std::string &cmd) {
    std::string out;
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

class Tmux {
  public:
    Tmux() : tmux_("tmux -L tz2sim-test-" + std::to_string(::getpid()) + " -f /dev/null") {
        dir_ = std::filesystem::temp_directory_path() /
               ("tz2shell-tmux-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        history = (dir_ / "history").string();
    }
    ~Tmux() {
        (void)std::system((tmux_ + " kill-server >/dev/null 2>&1").c_str());
        std::filesystem::remove_all(dir_);
    }
    // Starts the shell in a detached session; the reason when tmux cannot.
    std::string start() {
        // exec: Ctrl-C goes to the shell alone. The pane stays when it ends.
        const std::string shell = "HOME=" + sh_quote(dir_.string()) + " exec " + TZ2SIM_EXE +
                                  " shell --history " + sh_quote(history);
        const std::string why = output_of(tmux_ + " new-session -d -s t -x 160 -y 50 " +
                                          sh_quote(shell) + " \\; set-option -t t remain-on-exit on");
        return output_of(tmux_ + " has-session -t t") .empty() ? "" : "tmux: " + why;
    }
    // send-keys: each argument a key name (Enter, Left, C-c) or, with -l, text.
    void keys(const std::string &args) {
        (void)std::system((tmux_ + " send-keys -t t " + args + " >/dev/null 2>&1").c_str());
    }
    void type(const std::string &text) { keys("-l " + sh_quote(text)); }
    // The shell's exit status once it has ended, else -1.
    int dead_status() {
        const std::string d =
            output_of(tmux_ + " display -p -t t '#{pane_dead} #{pane_dead_status}'");
        return d.rfind("1 ", 0) == 0 ? std::atoi(d.c_str() + 2) : -1;
    }
    std::string screen() { return output_of(tmux_ + " capture-pane -p -J -S -200 -t t"); }
    // Waits until the screen satisfies `ok`; the last screen, for messages.
    bool wait(const std::function<bool(const std::string &)> &ok, std::string *last = nullptr) {
        const auto end = Clock::now() + 60s;
        std::string s;
        while (!ok(s = screen())) {
            if (Clock::now() > end) {
                if (last != nullptr) *last = s;
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (last != nullptr) *last = s;
        return true;
    }
    bool wait_for(const std::string &text, std::string *last = nullptr) {
        return wait([&](const std::string &s) { return s.find(text) != std::string::npos; },
                    last);
    }
    // Waits until the prompt's line holds exactly `typed` after the prompt
    // (nothing: the prompt alone).
    bool prompt_shows(const std::string &typed, std::string *last) {
        return wait(
            [&](const std::string &x) {
                const std::string l = last_line(x);
                const std::size_t end = l.find("s>");
                if (l.rfind("tz2sim ", 0) != 0 || end == std::string::npos) return false;
                const std::string time = l.substr(7, end - 7);
                return time.find_first_not_of("0123456789.") == std::string::npos &&
                       l.substr(end + 2) == (typed.empty() ? "" : " " + typed);
            },
            last);
    }
    void enter(const std::string &line) {
        type(line);
        keys("Enter");
    }
    // The screen's last line that is not empty.
    static std::string last_line(const std::string &s) {
        std::istringstream in(s);
        std::string line, last;
        while (std::getline(in, line))
            if (line.find_first_not_of(' ') != std::string::npos) last = line;
        return last.substr(0, last.find_last_not_of(' ') + 1);
    }

    std::string history;

  private:
    std::string tmux_;
    std::filesystem::path dir_;
};

std::size_t occurrences(const std::string &s, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The timeline stamp of the last line that holds `what`, in seconds.
double stamp_of(const std::string &screen, const std::string &what) {
    std::istringstream in(screen);
    std::string line;
    double t = -1;
    while (std::getline(in, line)) {
        char *end = nullptr;
        const double v = std::strtod(line.c_str(), &end);
        if (line.find(what) != std::string::npos && end != line.c_str() && *end == ' ') t = v;
    }
    return t;
}

TEST(ShellAtATerminal, EditsRecallsCompletesInterruptsAndPaces) {
    Tmux tm;
    if (const std::string why = tm.start(); !why.empty())
        GTEST_SKIP() << "tmux cannot start a server here: " << why;
    std::string s;
    ASSERT_TRUE(tm.wait_for("module loaded", &s)) << s;
    ASSERT_TRUE(tm.prompt_shows("", &s)) << s;

    // Editing: a typo mended by moving left and inserting.
    tm.type("prss 5");
    tm.keys("Left Left Left Left");
    tm.enter("e");
    ASSERT_TRUE(tm.wait_for("key 5 down", &s)) << s;
    tm.enter("release 5");
    ASSERT_TRUE(tm.wait_for("key 5 up", &s)) << s;

    // History: two lines back is the press.
    tm.keys("Up Up");
    ASSERT_TRUE(tm.prompt_shows("press 5", &s)) << s;
    tm.keys("Enter");
    ASSERT_TRUE(tm.wait([](const std::string &x) { return occurrences(x, "key 5 down") == 2; },
                        &s))
        << s;

    // Completion of a command.
    tm.type("sta");
    tm.keys("Tab");
    ASSERT_TRUE(tm.prompt_shows("status", &s)) << s;
    tm.keys("Enter");
    ASSERT_TRUE(tm.wait_for("s, module loaded\n", &s)) << s;
    // ... and of a line's name where a line goes.
    tm.type("set tam");
    tm.keys("Tab");
    ASSERT_TRUE(tm.prompt_shows("set tamper", &s)) << s;
    tm.enter("high");
    ASSERT_TRUE(tm.wait_for("TAMPER (GPF3) 1", &s)) << s;

    // Ctrl-C at the prompt drops what was typed.
    tm.type("garbage");
    ASSERT_TRUE(tm.prompt_shows("garbage", &s)) << s;
    tm.keys("C-c");
    ASSERT_TRUE(tm.prompt_shows("", &s)) << s;

    // Ctrl-C during a long run: once it is under way (a key it presses shows).
    tm.enter("after 1ms press 7");
    tm.enter("run 1000000s");
    ASSERT_TRUE(tm.wait_for("key 7 down", &s)) << s;
    tm.keys("C-c");
    ASSERT_TRUE(tm.wait_for("run stopped at", &s)) << s;
    ASSERT_TRUE(tm.prompt_shows("", &s)) << s;

    // pace real: a kept statement comes due with no `run`, and a line that is
    // half typed when it does is drawn again below it, then carried out later.
    tm.enter("pace real");
    tm.enter("after 300ms set hook low");
    tm.type("press 2");
    ASSERT_TRUE(tm.wait([](const std::string &x) { return stamp_of(x, "set hook low") > 0; },
                        &s))
        << s;
    ASSERT_TRUE(tm.prompt_shows("press 2", &s)) << s;
    tm.keys("Enter");
    ASSERT_TRUE(tm.wait_for("key 2 down", &s)) << s;
    EXPECT_GT(stamp_of(s, "key 2 down"), stamp_of(s, "set hook low"));

    // Ctrl-D ends the shell; the history file has the lines typed.
    tm.keys("C-d");
    ASSERT_TRUE(tm.wait([&](const std::string &) { return tm.dead_status() >= 0; }, &s)) << s;
    EXPECT_EQ(tm.dead_status(), 0) << s;
    std::ifstream h(tm.history);
    std::stringstream hs;
    hs << h.rdbuf();
    // libedit writes a space as \040.
    std::string saved = hs.str();
    for (std::size_t at; (at = saved.find("\\040")) != std::string::npos;)
        saved.replace(at, 4, " ");
    EXPECT_THAT(saved, HasSubstr("release 5"));
    EXPECT_THAT(saved, HasSubstr("pace real"));
}

}  // namespace

#endif
