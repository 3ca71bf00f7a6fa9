// The node bridged into a FUSE mount, used as an unmodified program uses
// it: plain open, read, write, ioctl, poll and close on DIR/tzkeypad, with
// stimuli over the control channel.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"
#include "tz2/tz2_keypad.h"

namespace bridge_test {
namespace {

TEST(Bridge, NodeKeepsTheModulesOwnerAndModeForEveryUid) {
    Bridge b;
    START_BRIDGE(b);
    struct stat st {};
    ASSERT_EQ(stat(b.node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, static_cast<unsigned>(TZ2_NODE_PERMS));
    EXPECT_EQ(st.st_uid, 0u);

    Reader other(b.node, 65534);
    EXPECT_EQ(other.next(), "EACCES");
    // The same program as root opens it and reads.
    Reader root(b.node);
    EXPECT_EQ(b.say("press 5"), "ok\n");
    EXPECT_EQ(root.next(), "5");
    EXPECT_TRUE(wait_for(
        [&] {
            return b.timeline().find("(uid 65534) open /dev/tzkeypad = -13 (EACCES)") !=
                   std::string::npos;
        },
        3s))
        << b.timeline();
}

TEST(Bridge, ASignalInterruptsABlockingReadWithEintrAndTheNodeGoesOn) {
    Bridge b;
    START_BRIDGE(b);
    Reader r(b.node);
    // The read blocks: nothing comes while no event is there.
    EXPECT_EQ(r.next(400ms), "");
    ASSERT_EQ(kill(r.pid, SIGUSR1), 0);
    EXPECT_EQ(r.next(), "EINTR");
    EXPECT_EQ(r.next(300ms), "");  // blocked again, in its next read
    EXPECT_EQ(b.say("press 7"), "ok\n");
    EXPECT_EQ(r.next(), "7");
}

TEST(Bridge, TwoReadersAtOnceAreTwoReadersOfTheModule) {
    Bridge b;
    START_BRIDGE(b);
    Reader r1(b.node), r2(b.node);
    ASSERT_EQ(b.say("run 100ms"), "ok\n");  // both wait in the module now
    // One wake-up wakes both; the first to run takes the event and empties
    // the slot, the other sleeps on: each event goes to one reader.
    ASSERT_EQ(b.say("press 1"), "ok\n");
    const std::string a1 = r1.next(1s), a2 = r2.next(300ms);
    ASSERT_EQ(a1 + a2, "1");
    ASSERT_EQ(b.say("release 1"), "ok\n");
    // The other one was waiting in the module all along: a signal ends its
    // read. Waiting again, it is the latest waiter, whom a 2.4 wake-up runs
    // first, so the next event is its.
    Reader &other = a1.empty() ? r1 : r2;
    Reader &taker = a1.empty() ? r2 : r1;
    ASSERT_EQ(kill(other.pid, SIGUSR1), 0);
    EXPECT_EQ(other.next(), "EINTR");
    ASSERT_EQ(b.say("run 100ms"), "ok\n");
    ASSERT_EQ(b.say("press 2"), "ok\n");
    EXPECT_EQ(other.next(), "2");
    EXPECT_EQ(taker.next(300ms), "");
}

TEST(Bridge, AProgramKilledInABlockingReadEndsAndItsFileIsClosed) {
    Bridge b;
    START_BRIDGE(b);
    Reader r(b.node, 0, false);
    ASSERT_EQ(b.say("run 100ms"), "ok\n");
    const pid_t pid = r.pid;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The kernel waits for the bridge's answer before the program can end.
    EXPECT_GE(reap(pid, 5s), 0);
    r.pid = -1;
    const std::string closed = "pid " + std::to_string(pid) + " close = 0";
    EXPECT_TRUE(wait_for([&] { return b.timeline().find(closed) != std::string::npos; }, 5s))
        << b.timeline();
}

TEST(Bridge, PollSaysReadyAtOnceAsA24KernelDoesForANodeWithoutPoll) {
    Bridge b;
    START_BRIDGE(b);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN | POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents & (POLLIN | POLLOUT), POLLIN | POLLOUT);
    close(fd);
}

struct IoctlCase {
    unsigned long request;
    unsigned width_us, period_us;
    int error;  // 0: accepted
};

TEST(Bridge, IoctlReachesTheModuleWithItsArgumentAndErrors) {
    Bridge b;
    START_BRIDGE(b);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const IoctlCase cases[] = {
        {TZ2_IOCTL_WIEGAND_TIMING, 40, 10000, 0},
        {TZ2_IOCTL_WIEGAND_TIMING, 40, 40, EINVAL},
        {TZ2_IOCTL_WIEGAND_TIMING, 0, 10000, EINVAL},
        {TZ2_IOCTL_WIEGAND_TIMING, 40, 0, EINVAL},
        {TZ2_IOCTL_WIEGAND_TIMING + 1, 40, 10000, EINVAL},
        {TZ2_IOCTL_WIEGAND_TIMING, 100, 2000, 0},
    };
    for (const IoctlCase &c : cases) {
        errno = 0;
        const int r = ioctl(fd, c.request, TZ2_WIEGAND_TIMING_ARG(c.width_us, c.period_us));
        EXPECT_EQ(r, c.error ? -1 : 0) << c.width_us << "/" << c.period_us;
        EXPECT_EQ(errno, c.error) << c.width_us << "/" << c.period_us;
    }
    // The last accepted setting is the one the output uses: 100 us pulses.
    ASSERT_EQ(write(fd, "F+", 2), 2);
    // Looked for afterwards: in real time the pulse can come before an
    // expectation said after the write starts to look.
    EXPECT_EQ(b.say("run 200ms"), "ok\n");
    const std::string tl = b.timeline();
    const std::size_t frame = tl.find("Wiegand output lines carried [+]");
    ASSERT_NE(frame, std::string::npos) << tl;
    EXPECT_NE(tl.find("100us pulses", frame), std::string::npos) << tl;
    close(fd);
}

TEST(Bridge, AFrameReadsAsItsTextThenOneByteZero) {
    Bridge b("--reader");
    START_BRIDGE(b);
    Reader r(b.node);
    const int fd = open(b.node.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "E", 1), 1);
    close(fd);
    ASSERT_EQ(b.say("card H10301 facility 12 number 3456"), "ok\n");
    // The reader's lines went high at power-on: "X" and "Y" may come first.
    std::string text = r.next();
    for (int i = 0; i < 2 && (text == "X" || text == "Y"); ++i) text = r.next();
    unsigned facility = 0;
    unsigned long number = 0;
    ASSERT_EQ(
        tz2_h10301_decode(text.data(), static_cast<unsigned>(text.size()), &facility, &number), 1)
        << text;
    EXPECT_EQ(facility, 12u);
    EXPECT_EQ(number, 3456ul);
    EXPECT_EQ(r.next(), std::string(1, '\0'));
}

TEST(Bridge, ControlChannelAcknowledgesEveryLine) {
    Bridge b;
    START_BRIDGE(b);
    EXPECT_EQ(b.say("# a comment"), "ok\n");
    EXPECT_EQ(b.say("set hook low"), "ok\n");
    EXPECT_EQ(b.say("expect pin hook low"), "ok\n");
    EXPECT_EQ(b.say("expect pin hook high within 50ms").rfind("failed line 4: ", 0), 0u);
    EXPECT_EQ(b.say("relase 5").rfind("error <shell>:5:1: ", 0), 0u);
    EXPECT_EQ(b.say("after 10s press 5").rfind("ok at ", 0), 0u);
    const std::string status = b.say("status");
    EXPECT_EQ(status.rfind("  time ", 0), 0u) << status;
    EXPECT_NE(status.find("\nok\n"), std::string::npos) << status;
    EXPECT_EQ(b.say("pace off").rfind("error ", 0), 0u);
    EXPECT_EQ(b.quit(), 1) << "a failed expectation fails the run";
}

}  // namespace
}  // namespace bridge_test

namespace bridge_test {
namespace {

TEST(Bridge, ControlSocketIsForTheBridgesOwnUserOnly) {
    Bridge b;
    START_BRIDGE(b);
    struct stat st {};
    ASSERT_EQ(lstat(b.socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777u, 0600u);
    const pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, b.socket_path.c_str(), sizeof a.sun_path - 1);
        const int r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        _exit(r != 0 && errno == EACCES ? 0 : 1);
    }
    const int status = reap(child, 5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another uid could connect";
    EXPECT_EQ(b.say("status").rfind("  time ", 0), 0u) << "the owner still can";
}

TEST(Bridge, ControlOnStandardInputAnswersEachLineAndItsEndStopsTheBridge) {
    char tmpl[] = "/tmp/tz2bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, mount = dir + "/mnt";
    std::filesystem::create_directory(mount);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string cmd = std::string("exec ") + TZ2SIM_EXE + " serve --quiet --mount " + mount;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const std::string script = "set hook low\nrelase 5\nexpect pin hook low within 10ms\n";
    ASSERT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(in[1]);  // the end of the input ends the bridge
    std::string got;
    while (read_more(out[0], got, Clock::now() + 20s)) {
    }
    close(out[0]);
    const int status = reap(pid, 10s);
    (void)!std::system(("fusermount3 -u -z " + mount + " >/dev/null 2>&1").c_str());
    std::filesystem::remove_all(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << got;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    // One acknowledgement a line, in order, among the timeline's lines.
    std::vector<std::string> acks;
    std::istringstream lines(got);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("ok", 0) == 0 || l.rfind("error", 0) == 0 || l.rfind("failed", 0) == 0)
            acks.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(acks, (std::vector<std::string>{"ok", "error", "ok"})) << got;
}

}  // namespace
}  // namespace bridge_test
