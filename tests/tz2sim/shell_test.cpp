// `tz2sim shell --json` as a script drives it through pipes: acknowledgements
// in step with the statements, Ctrl-C stopping a run, every way of quitting
// finishing the trace, and time flowing under `pace real` while the shell
// waits. Every wait has a deadline of tens of seconds; no test asserts how
// long anything took.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "test_module.h"
#include "terminal.h"
#include "line_input.h"
#include "session.h"
#include "shell.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kDeadline = 60s;

// A `tz2sim shell --json` with its standard input and output on pipes.
class ShellProcess {
  public:
    explicit ShellProcess(const std::string &args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        const std::string cmd = "exec " + std::string(TZ2SIM_EXE) + " shell --json " + args;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ShellProcess() {
        close_input();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void send(const std::string &line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    void close_output() {
        if (from_ >= 0) ::close(from_);
        from_ = -1;
    }
    // The next output line that holds `needle` (lines before it are kept in
    // `seen`); nothing at the end of the output or the deadline.
    std::optional<std::string> until(const std::string &needle) {
        const auto end = Clock::now() + kDeadline;
        for (;;) {
            for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                seen.push_back(line);
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Sends a statement and waits for its acknowledgement.
    std::string say(const std::string &line) {
        send(line);
        return until("\"result\":").value_or("(no acknowledgement)");
    }
    // The exit status, or -1 when it has not ended by the deadline.
    int wait_exit() {
        const auto end = Clock::now() + kDeadline;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > end) return -1;
            ::usleep(10000);
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> seen;

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
    bool exited_ = false;
};

// A field of one of the shell's JSON lines: a string (its escapes kept as
// written) or a number.
std::string field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    std::size_t at = json.find(key);
    if (at == std::string::npos) return "(no " + name + ")";
    at += key.size();
    std::string v;
    if (json[at] != '"') {
        while (at < json.size() && std::isdigit(static_cast<unsigned char>(json[at])))
            v += json[at++];
        return v;
    }
    for (++at; at < json.size() && json[at] != '"'; ++at) {
        if (json[at] == '\\') v += json[at++];
        v += json[at];
    }
    return v;
}
long long time_ns(const std::string &ack) { return std::stoll(field(ack, "time_ns")); }
// A timeline line's stamp ("   0.033286  app read ..."), in nanoseconds.
long long stamp_ns(const std::string &timeline) {
    return std::llround(std::stod(field(timeline, "timeline")) * 1e9);
}

std::string temp_path(const std::string &name) {
    return (std::filesystem::temp_directory_path() /
            ("tz2shell-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// The last time stamp of a VCD file, in nanoseconds (100 ns steps).
long long last_vcd_stamp(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    long long last = -1;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '#') last = std::stoll(line.substr(1)) * 100;
    return last;
}

TEST(ShellJson, EachStatementIsAcknowledgedWithItsResultAndTime) {
    ShellProcess sh("");
    EXPECT_EQ(field(sh.say("process app"), "result"), "ok");
    const std::string open = sh.say("app open");
    EXPECT_EQ(field(open, "statement"), "app open");
    EXPECT_EQ(field(open, "line"), "2");
    EXPECT_THAT(sh.seen, testing::Contains(HasSubstr("{\"timeline\":")));
    sh.say("app read loop");
    const std::string kept = sh.say("after 50ms press 5");
    EXPECT_EQ(field(kept, "result"), "ok");
    EXPECT_THAT(field(kept, "message"), testing::StartsWith("at "));
    EXPECT_EQ(field(sh.say("expect app reads \"5\" within 200ms"), "result"), "ok");
    const std::string ran = sh.say("run 300ms");
    EXPECT_EQ(field(ran, "result"), "ok");
    EXPECT_GE(time_ns(ran) - time_ns(open), 300'000'000);
    const std::string failed = sh.say("expect app reads \"9\" within 10ms");
    const std::string failed_run = sh.say("run 20ms");
    EXPECT_EQ(field(failed, "result"), "ok");  // begun; its verdict comes with time
    EXPECT_THAT(field(failed, "message"), testing::StartsWith("pending until "));
    EXPECT_EQ(field(failed_run, "result"), "failed");
    EXPECT_THAT(field(failed_run, "message"), HasSubstr("line 7: expect app reads"));
    const std::string bad = sh.say("set hook sideways");
    EXPECT_EQ(field(bad, "result"), "error");
    EXPECT_THAT(field(bad, "message"), HasSubstr("<shell>:9:"));
    EXPECT_THAT(field(sh.say("status"), "message"), HasSubstr("process app"));
    EXPECT_EQ(field(sh.say("quit"), "message"), "bye");
    EXPECT_EQ(sh.wait_exit(), 1);  // an expectation failed
    // Nothing but JSON objects, one a line.
    for (const std::string &l : sh.seen)
        EXPECT_TRUE(!l.empty() && l.front() == '{' && l.back() == '}') << l;
}

TEST(ShellJson, CtrlCStopsARunAtTheTimeReached) {
    ShellProcess sh("");
    sh.say("after 1ms press 5");
    sh.send("run 1000000s");
    // The key goes down once the run is under way; then Ctrl-C.
    ASSERT_TRUE(sh.until("key 5 down"));
    ::kill(sh.pid(), SIGINT);
    const std::string stopped = sh.until("\"result\":").value_or("");
    EXPECT_EQ(field(stopped, "result"), "error");
    EXPECT_THAT(field(stopped, "message"), HasSubstr("run stopped at"));
    const long long at = time_ns(stopped);
    EXPECT_LT(at, 1'000'000'000'000'000LL);
    // The session goes on from there.
    const std::string status = sh.say("status");
    EXPECT_EQ(time_ns(status), at);
    EXPECT_GT(time_ns(sh.say("run 10ms")), at);
    EXPECT_EQ(field(sh.say("quit"), "result"), "ok");
    EXPECT_EQ(sh.wait_exit(), 0);
}

// While time flows under a pace and the shell waits for a line, Ctrl-C is
// the input's (from a pipe: the end), not the flowing time's.
TEST(ShellJson, CtrlCWhileTimeFlowsAtThePromptIsThePrompts) {
    ShellProcess sh("");
    sh.say("process app");
    sh.say("app open");
    sh.say("app read loop");
    sh.say("pace 100x");
    sh.say("after 10ms press 5");
    ASSERT_TRUE(sh.until("key 5 down"));  // time flows
    ::kill(sh.pid(), SIGINT);
    EXPECT_TRUE(sh.until("{\"interrupted\":"));
    EXPECT_EQ(sh.wait_exit(), 0);
}

// Every way out writes the trace to its end: the time reached and the idle
// tail after it.
struct Ending {
    const char *name;
    int signal;      // 0: a statement or the end of the input
    bool in_run;     // the signal comes during a long run
    bool eof;        // the input ends
    bool no_reader;  // the output's reader goes, then a line comes
};
void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }
class ShellEnding : public testing::TestWithParam<Ending> {};

TEST_P(ShellEnding, FinishesTheTrace) {
    const Ending e = GetParam();
    const std::string vcd = temp_path(std::string(e.name) + ".vcd");
    std::filesystem::remove(vcd);
    long long reached = 0;
    {
        ShellProcess sh("--vcd " + vcd);
        sh.say("press 5");
        reached = time_ns(sh.say("run 50ms"));
        if (e.in_run) {
            sh.say("after 1ms release 5");
            sh.send("run 1000000s");
            ASSERT_TRUE(sh.until("key 5 up"));
        }
        if (e.signal != 0) {
            ::kill(sh.pid(), e.signal);
        } else if (e.eof) {
            sh.close_input();
        } else if (e.no_reader) {
            sh.close_output();
            sh.send("status");
        } else {
            sh.say("quit");
        }
        EXPECT_EQ(sh.wait_exit(), 0);
    }
    EXPECT_GE(last_vcd_stamp(vcd), reached + 100'000'000);
    std::filesystem::remove(vcd);
}

INSTANTIATE_TEST_SUITE_P(Shell, ShellEnding,
                         testing::Values(Ending{"quit", 0, false, false, false},
                                         Ending{"end_of_input", 0, false, true, false},
                                         Ending{"sigterm", SIGTERM, false, false, false},
                                         Ending{"sighup", SIGHUP, false, false, false},
                                         Ending{"sigterm_in_run", SIGTERM, true, false, false},
                                         Ending{"output_gone", 0, false, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ShellJson, UnderPaceRealTimeFlowsWhileTheShellWaits) {
    ShellProcess sh("");
    sh.say("process app");
    sh.say("app open");
    sh.say("app read loop");
    const long long paced = time_ns(sh.say("pace real"));
    // Kept for later and carried out with no `run`: time moves on by itself.
    sh.say("after 100ms set hook low");
    const std::optional<std::string> hook = sh.until("set hook low");
    ASSERT_TRUE(hook);
    EXPECT_GE(stamp_ns(*hook), paced + 100'000'000);
    // A key sent after that is pressed later than it, at the time its line came.
    const std::string press = sh.say("press 5");
    EXPECT_GT(time_ns(press), stamp_ns(*hook));
    long long down = -1;
    for (const std::string &l : sh.seen)
        if (l.find("key 5 down") != std::string::npos) down = stamp_ns(l);
    EXPECT_GE(down, stamp_ns(*hook));
    EXPECT_LE(down, time_ns(press));
    const std::optional<std::string> read = sh.until("app read \\\"5\\\"");
    ASSERT_TRUE(read);
    EXPECT_GT(stamp_ns(*read), down);
    sh.say("quit");
    EXPECT_EQ(sh.wait_exit(), 0);
}

// ---- completion ----------------------------------------------------------------------------

struct CompletionCase {
    const char *before;
    std::vector<std::string> matches;
    const char *common;
};
void PrintTo(const CompletionCase &c, std::ostream *os) { *os << '"' << c.before << '"'; }
class Completion : public testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersTheWordsThatFitTheLastWord) {
    const std::vector<std::string> words = {"press", "process", "pace", "RELAY", "release",
                                            "hook",  "HOOK"};
    const CompletionCase c = GetParam();
    const std::vector<std::string> m = tz2sim::complete_word(c.before, words);
    EXPECT_EQ(m, c.matches);
    EXPECT_EQ(tz2sim::common_prefix(m), c.common);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, Completion,
    testing::Values(CompletionCase{"pr", {"press", "process"}, "pr"},
                    CompletionCase{"p", {"press", "process", "pace"}, "p"},
                    CompletionCase{"set rel", {"RELAY", "release"}, "REL"},  // any case
                    CompletionCase{"set ho", {"hook"}, "hook"},
                    CompletionCase{"expect app reads \"ho", {"hook"}, "hook"},
                    CompletionCase{"zz", {}, ""},
                    CompletionCase{"press ", {"press", "process", "pace", "RELAY", "release",
                                              "hook"},
                                   ""}));

// What Tab offers where: a word it must offer and one it must not.
struct WordsCase {
    const char *before;
    const char *offered;
    const char *not_offered;
};
void PrintTo(const WordsCase &c, std::ostream *os) {
    *os << '"' << c.before << "\" offers " << c.offered;
}
class CompletionWords : public testing::TestWithParam<WordsCase> {};

TEST_P(CompletionWords, FitThePlaceInTheLine) {
    tz2sim::SessionConfig cfg;
    cfg.module_path = tz2test::test_module_path();
    tz2sim::Session session(cfg);
    tz2sim::Shell shell(session);
    ASSERT_EQ(shell.handle("process app").kind, tz2sim::Shell::Reply::Kind::Done);
    const WordsCase c = GetParam();
    const std::vector<std::string> w = tz2sim::completion_words(session, c.before);
    EXPECT_THAT(w, testing::Contains(c.offered));
    EXPECT_THAT(w, testing::Not(testing::Contains(c.not_offered)));
}

INSTANTIATE_TEST_SUITE_P(
    Shell, CompletionWords,
    testing::Values(WordsCase{"", "press", "open"},            // a statement or a command
                    WordsCase{"", "run", "reads"},
                    WordsCase{"", "app", "hook"},              // a process's name
                    WordsCase{"app ", "open", "press"},        // its calls
                    WordsCase{"after 10ms ", "press", "run"},  // a timed statement, no command
                    WordsCase{"expect ", "pin", "open"},
                    WordsCase{"expect no ", "app", "run"},
                    WordsCase{"expect app ", "reads", "pin"},
                    WordsCase{"set ", "hook", "press"},        // only lines where a line goes
                    WordsCase{"expect pin ", "OUT_R", "reads"},
                    WordsCase{"set hook ", "low", "press"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

}  // namespace

namespace {

// A session's line costs what the line is, not what came before it: a long
// control session once parsed one blank line per earlier line, every line.
TEST(ShellLines, ALineIsParsedAloneHoweverLongTheSession) {
    tz2sim::SessionConfig cfg;
    cfg.module_path = tz2test::test_module_path();
    tz2sim::Session session(cfg);
    tz2sim::Shell shell(session);
    constexpr int kLines = 40000;
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(shell.handle(i % 2 ? "set hook high" : "set hook low").kind,
                  tz2sim::Shell::Reply::Kind::Done);
    EXPECT_EQ(shell.lines_parsed(), static_cast<std::size_t>(kLines));
    // Messages still name the line of the session.
    const tz2sim::Shell::Reply r = shell.handle("set hook sideways");
    EXPECT_EQ(r.kind, tz2sim::Shell::Reply::Kind::Error);
    EXPECT_THAT(r.text, testing::StartsWith("<shell>:40001:10: error:"));
}

}  // namespace
