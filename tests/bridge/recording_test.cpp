// `serve --record`: a live session with the door controller on the node,
// stimuli from the control channel and clicks on the panel, kept as a
// scenario that `tz2sim run` plays to the same timeline; and a recording cut
// short by SIGKILL, still a scenario up to its last statement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"

namespace bridge_test {
namespace {

std::string run_command(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The timeline's stamp ("   1.234567  ..."), in microseconds; -1 for none.
long long stamp_us(const std::string &line) {
    long long s = 0, us = 0;
    return std::sscanf(line.c_str(), " %lld.%6lld ", &s, &us) == 2 ? s * 1000000 + us : -1;
}

// What both timelines tell in their own words: the bridge's lines and the
// session's verdicts are the live session's alone, and a program's call,
// "pid 42 read ..." on the bridge, is "pid42 read ..." in the scenario. The
// calls' results are left to the lines they cause (the door relay, the
// Wiegand output): the bridge and a scenario write them differently. The
// logic analyser's and the bell probe's summaries are stamped where the
// timeline collects them, every millisecond on the bridge and every 20 ms
// in a run, so they are compared without their stamps.
std::vector<std::string> comparable(const std::string &timeline, long long before_us = -1) {
    std::vector<std::string> out;
    for (const std::string &l : lines_of(timeline)) {
        const long long t = stamp_us(l);
        if (t < 0 || (before_us >= 0 && t >= before_us)) continue;
        const std::string what = l.substr(13);
        if (what.rfind("serving ", 0) == 0 || what.rfind("bridge stops", 0) == 0 ||
            what.rfind("ok: line", 0) == 0 || what.rfind("FAILED", 0) == 0 ||
            what.rfind("pid", 0) == 0)
            continue;
        const bool summary =
            what.find(" lines carried ") != std::string::npos || what.rfind("bell ", 0) == 0;
        out.push_back(summary ? what : l);
    }
    return out;
}

// A text frame from the client (masked, as a client must).
std::string ws_text(const std::string &text) {
    std::string f = "\x81";
    f.push_back(static_cast<char>(0x80 | text.size()));
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(text[i] ^ mask[i % 4]);
    return f;
}

// The panel's WebSocket, opened with the token the bridge's line shows.
class PanelClient {
  public:
    explicit PanelClient(Bridge &b) {
        const std::string url = "panel on http://127.0.0.1:";
        wait_for([&] { return b.timeline().find(url) != std::string::npos; }, 10s);
        const std::string tl = b.timeline();
        const std::size_t at = tl.find(url);
        if (at == std::string::npos) return;
        const int port = std::stoi(tl.substr(at + url.size()));
        const std::string token = tl.substr(tl.find("/?token=", at) + 8, 32);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::string req = "GET /ws?token=" + token + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
                                host + "\r\n\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        const auto end = Clock::now() + 5s;
        while (got_.find("\r\n\r\n") == std::string::npos && read_more(fd_, got_, end)) {
        }
        open_ = got_.find(" 101 ") != std::string::npos;
    }
    ~PanelClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool open() const { return open_; }
    // A click; true once the panel acknowledged it.
    bool click(const std::string &command) {
        const std::string f = ws_text(command);
        if (send(fd_, f.data(), f.size(), MSG_NOSIGNAL) < 0) return false;
        const auto end = Clock::now() + 5s;
        while (got_.find("\"ack\"") == std::string::npos)
            if (!read_more(fd_, got_, end)) return false;
        got_.erase(0, got_.find("\"ack\"") + 5);
        return true;
    }

  private:
    int fd_ = -1;
    bool open_ = false;
    std::string got_;
};

class Recording : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tz2record-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/session.tz2";
    }
    void TearDown() override {
        if (app > 0) {
            kill(app, SIGKILL);
            reap(app, 5s);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void start_app(Bridge &b) {
        // As on the terminal, the application starts a while after the load.
        ASSERT_EQ(b.say("run 100ms"), "ok\n");
        const std::string cmd = std::string("exec ") + DOOR_CONTROLLER_EXE + " --node " + b.node +
                                " --pin 1234 --card 12:3456 --open-ms 500 --pin-timeout-ms 1000"
                                " >" +
                                dir + "/app.txt 2>&1";
        app = fork();
        if (app == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_for(
            [&] { return slurp(dir + "/app.txt").find("ready") != std::string::npos; }, 5s))
            << slurp(dir + "/app.txt");
    }
    std::string replay(int *status) {
        return run_command(std::string(TZ2SIM_EXE) + " run " + file + " 2>&1", status);
    }
    std::string dir, file;
    pid_t app = -1;
};

TEST_F(Recording, ADoorControllerSessionWithPanelClicksReplaysToTheSameTimeline) {
    Bridge b("--reader --panel 0 --record " + file);
    if (b.error.find("built without the panel") != std::string::npos) GTEST_SKIP() << b.error;
    START_BRIDGE(b);
    start_app(b);
    PanelClient panel(b);
    ASSERT_TRUE(panel.open());

    // The PIN from the control channel, the wrong one from the panel's keys.
    EXPECT_EQ(b.say("type \"1234#\" hold 250ms gap 100ms"), "ok\n");
    EXPECT_EQ(b.say("expect pin OUT_R high within 3s"), "ok\n");
    EXPECT_EQ(b.say("run 1s"), "ok\n");
    for (const char *k : {"9", "#"}) {
        EXPECT_TRUE(panel.click(std::string("press ") + k));
        EXPECT_EQ(b.say("run 250ms"), "ok\n");
        EXPECT_TRUE(panel.click(std::string("release ") + k));
        EXPECT_EQ(b.say("run 100ms"), "ok\n");
    }
    EXPECT_TRUE(panel.click("card 26 12 3456"));
    EXPECT_EQ(b.say("expect receiver card H10301 facility 12 number 3456 within 1s"), "ok\n");
    EXPECT_TRUE(panel.click("intercom 1"));
    EXPECT_EQ(b.say("expect bell within 2s"), "ok\n");
    ASSERT_EQ(kill(app, SIGTERM), 0);
    EXPECT_GE(reap(app, 5s), 0);
    app = -1;
    EXPECT_EQ(b.say("run 100ms"), "ok\n");
    EXPECT_EQ(b.quit(), 0) << b.timeline();

    const std::string recorded = slurp(file);
    // Every source of the session is there: the control channel's and the
    // panel's statements, and the program's calls.
    for (const char *what : {"type \"1234#\"", "press \"9\"", "card H10301", "intercom id 1",
                             "open rdwr", "read ", "signal SIGINT", "write \"", "close", "# at "})
        EXPECT_NE(recorded.find(what), std::string::npos) << what << "\n" << recorded;
    int status = -1;
    const std::string replayed = replay(&status);
    EXPECT_EQ(status, 0) << replayed;
    const std::vector<std::string> live = comparable(b.timeline()), again = comparable(replayed);
    EXPECT_EQ(live, again) << "recording:\n"
                           << recorded << "\nlive:\n"
                           << b.timeline() << "\nreplay:\n"
                           << replayed;
    // The door opened for the PIN, and the card went out on the Wiegand output.
    EXPECT_NE(replayed.find("OUT_R (GPG0) 1"), std::string::npos) << replayed;
    EXPECT_NE(replayed.find("Wiegand receiver got"), std::string::npos) << replayed;
}

TEST_F(Recording, ABridgeKilledLeavesAScenarioUpToItsLastStatement) {
    Bridge b("--reader --record " + file);
    START_BRIDGE(b);
    start_app(b);
    EXPECT_EQ(b.say("type \"1234#\" hold 250ms gap 100ms"), "ok\n");
    EXPECT_EQ(b.say("run 2s"), "ok\n");
    EXPECT_EQ(b.say("set hook low"), "ok\n");
    EXPECT_EQ(b.say("run 200ms"), "ok\n");
    ASSERT_EQ(kill(b.pid, SIGKILL), 0);
    EXPECT_GE(reap(b.pid, 5s), 0);
    b.pid = -1;

    const std::string recorded = slurp(file);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), '\n');
    EXPECT_EQ(recorded.find("the session ended"), std::string::npos) << recorded;
    int status = -1;
    const std::string checked =
        run_command(std::string(TZ2SIM_EXE) + " check " + file + " 2>&1", &status);
    EXPECT_EQ(status, 0) << checked << recorded;
    const std::string replayed = replay(&status);
    EXPECT_EQ(status, 0) << replayed;
    // Up to the last statement's time the replay is the live timeline.
    const std::vector<std::string> rec = lines_of(recorded);
    long long last_us = -1;
    for (auto it = rec.rbegin(); it != rec.rend() && last_us < 0; ++it) {
        double s = 0;
        if (std::sscanf(it->c_str(), "at %lfs", &s) == 1)
            last_us = static_cast<long long>(s * 1e6 + 0.5);
    }
    ASSERT_GT(last_us, 0) << recorded;
    EXPECT_NE(recorded.find("set hook low"), std::string::npos) << recorded;
    EXPECT_EQ(comparable(b.timeline(), last_us), comparable(replayed, last_us))
        << "recording:\n"
        << recorded << "\nlive:\n"
        << b.timeline() << "\nreplay:\n"
        << replayed;
}

}  // namespace
}  // namespace bridge_test
