// The bridge's own life: how it ends (on every signal, on a closed output,
// always unmounted), what it says of a mount left behind, and how it holds
// up under many clients and few descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"

namespace bridge_test {
namespace {

// CPU time (user + system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = all.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream rest(all.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

int threads_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

class BridgeSignal : public ::testing::TestWithParam<int> {};

TEST_P(BridgeSignal, EndsTheBridgeUnmountedAndTheDirectoryServesAgain) {
    const int sig = GetParam();
    Bridge b;
    START_BRIDGE(b);
    ASSERT_TRUE(mounted(b.mount));
    ASSERT_EQ(kill(b.pid, sig), 0);
    const int st = reap(b.pid, 15s);
    b.pid = -1;
    ASSERT_GE(st, 0) << "the bridge did not end";
    EXPECT_TRUE(WIFEXITED(st)) << "ended by the signal itself";
    EXPECT_FALSE(mounted(b.mount)) << "the mount was left behind";
    EXPECT_NE(b.timeline().find(std::string("bridge stops: SIG") + sigabbrev_np(sig)),
              std::string::npos)
        << b.timeline();
    // The next bridge on the same directory comes up.
    const std::string cmd = std::string(TZ2SIM_EXE) + " serve --mount " + b.mount +
                            " </dev/null >/dev/null 2>" + b.errors;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(b.errors);
}

INSTANTIATE_TEST_SUITE_P(Signals, BridgeSignal, ::testing::Values(SIGHUP, SIGTERM, SIGQUIT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST(BridgeEnd, AClosedStandardOutputEndsTheBridgeUnmounted) {
    Bridge probe;  // only to learn whether FUSE is here, and for its directory
    START_BRIDGE(probe);
    ASSERT_EQ(probe.quit(), 0);
    const std::string mount = probe.mount, sock = probe.dir + "/control2";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string cmd = std::string("exec ") + TZ2SIM_EXE + " serve --mount " + mount +
                                " --control " + sock + " </dev/null 2>/dev/null";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    ASSERT_TRUE(wait_for(
        [&] {
            read_more(out[0], got, Clock::now() + 50ms);
            return got.find("serving") != std::string::npos;
        },
        20s))
        << got;
    close(out[0]);  // as `head` does when it has its lines
    // The next timeline line meets the closed pipe.
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string line = "press 5\nrelease 5\n";
    (void)!send(c, line.data(), line.size(), MSG_NOSIGNAL);
    const int st = reap(pid, 15s);
    close(c);
    if (st < 0) kill(pid, SIGKILL), reap(pid, 5s);
    ASSERT_GE(st, 0) << "the bridge did not end";
    EXPECT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_FALSE(mounted(mount)) << "the mount was left behind";
}

TEST(BridgeEnd, AStaleMountIsNamedWithTheCommandThatClearsIt) {
    Bridge b;
    START_BRIDGE(b);
    ASSERT_EQ(kill(b.pid, SIGKILL), 0);  // nothing can unmount after this
    ASSERT_GE(reap(b.pid, 10s), 0);
    b.pid = -1;
    struct stat st {};
    ASSERT_NE(stat(b.mount.c_str(), &st), 0);
    ASSERT_EQ(errno, ENOTCONN);
    const std::string cmd = std::string(TZ2SIM_EXE) + " serve --mount " + b.mount +
                            " </dev/null >/dev/null 2>" + b.errors;
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = slurp(b.errors);
    EXPECT_NE(err.find("stale mount"), std::string::npos) << err;
    EXPECT_NE(err.find("fusermount3 -u " + b.mount), std::string::npos) << err;
}

TEST(BridgeControl, ManyClientsOneAfterTheOtherUnderFewDescriptors) {
    Bridge b("", "ulimit -n 64;");
    START_BRIDGE(b);
    ASSERT_EQ(b.say("# the fixture's own client is served"), "ok\n");
    const int threads_before = threads_of(b.pid);
    for (int i = 0; i < 200; ++i) {
        const int fd = b.connect_again();
        ASSERT_GE(fd, 0) << "client " << i;
        const std::string line = "# client " + std::to_string(i) + "\n";
        ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
        std::string got;
        while (got.find('\n') == std::string::npos && read_more(fd, got, Clock::now() + 5s)) {
        }
        ASSERT_EQ(got, "ok\n") << "client " << i;
        close(fd);
    }
    // The threads of the clients that ended are gone, not parked.
    EXPECT_TRUE(wait_for([&] { return threads_of(b.pid) <= threads_before; }, 3s))
        << threads_of(b.pid) << " threads, " << threads_before << " before";
    EXPECT_EQ(b.say("# still here"), "ok\n");
}

TEST(BridgeControl, ClientsBeyondTheBoundAreToldSoAndTheOthersGoOn) {
    Bridge b;
    START_BRIDGE(b);
    std::vector<int> held;
    for (int i = 0; i < 15; ++i) held.push_back(b.connect_again());  // 16 with the fixture's
    std::this_thread::sleep_for(300ms);
    const int extra = b.connect_again();
    ASSERT_GE(extra, 0);
    std::string got;
    while (read_more(extra, got, Clock::now() + 3s)) {
    }
    EXPECT_EQ(got.rfind("error: too many control connections", 0), 0u) << got;
    close(extra);
    EXPECT_EQ(b.say("# one of them"), "ok\n");
    for (int fd : held) close(fd);
    // Once they have gone there is room again.
    EXPECT_TRUE(wait_for(
        [&] {
            const int fd = b.connect_again();
            const std::string line = "# again\n";
            (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            std::string a;
            while (a.find('\n') == std::string::npos && read_more(fd, a, Clock::now() + 2s)) {
            }
            close(fd);
            return a == "ok\n";
        },
        5s));
}

TEST(BridgeControl, IdlePanelConnectionsLeaveTheControlChannelAliveAndTheCpuIdle) {
    Bridge b("--panel 0", "ulimit -n 64;");
    START_BRIDGE(b);
    std::string tl;
    ASSERT_TRUE(wait_for(
        [&] {
            tl = b.timeline();
            return tl.find("panel on http://127.0.0.1:") != std::string::npos;
        },
        5s))
        << tl;
    const std::size_t at = tl.find("panel on http://127.0.0.1:") + 26;
    const int port = std::stoi(tl.substr(at));
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            idle.push_back(fd);
        else
            close(fd);
    }
    std::this_thread::sleep_for(500ms);
    const long before = cpu_ticks(b.pid);
    std::this_thread::sleep_for(1s);
    const long used = cpu_ticks(b.pid) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the bridge spins";
    // A new control client of the owner is served.
    for (int i = 0; i < 20; ++i) {
        const int fd = b.connect_again();
        ASSERT_GE(fd, 0);
        const std::string line = "# owner\n";
        (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string got;
        while (got.find('\n') == std::string::npos && read_more(fd, got, Clock::now() + 5s)) {
        }
        EXPECT_EQ(got, "ok\n") << "client " << i;
        close(fd);
    }
    for (int fd : idle) close(fd);
}

}  // namespace
}  // namespace bridge_test
