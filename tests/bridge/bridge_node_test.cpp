// What a program meets on the bridged node beyond plain read and write: the
// host kernel's own reads (read-ahead, fadvise, mappings, splice, sendfile),
// access(), attribute changes, buffers it cannot write, and two threads on
// one open file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"
#include "tz2/tz2_keypad.h"

namespace bridge_test {
namespace {

// Whether a child that opens the node and closes it again ends within `limit`.
bool opens_promptly(const std::string &node, std::chrono::milliseconds limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(node.c_str(), O_RDWR);
        _exit(fd >= 0 ? 0 : 1);
    }
    const int st = reap(pid, limit);
    if (st < 0) return false;  // left behind, in D state; the bridge's end frees it
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(BridgeNode, TheKernelsOwnReadsTakeNoEventAndBlockNoOpen) {
    Bridge b;
    START_BRIDGE(b);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A write makes the file look longer to the host kernel, which then
    // has pages to read ahead.
    ASSERT_EQ(write(fd, "RrRrRrRr", 8), 8);
    ASSERT_EQ(b.say("press 5"), "ok\n");  // "5" waits in the slot while the key is held
    ASSERT_EQ(b.say("run 100ms"), "ok\n");
    EXPECT_EQ(posix_fadvise(fd, 0, 4096, POSIX_FADV_WILLNEED), 0);
    EXPECT_LE(readahead(fd, 0, 4096), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    loff_t off = 0;
    EXPECT_LE(splice(fd, &off, p[1], nullptr, 16, SPLICE_F_NONBLOCK), 0);
    const int null = open("/dev/null", O_WRONLY);
    EXPECT_LE(sendfile(null, fd, nullptr, 16), 0);
    close(null);
    close(p[0]);
    close(p[1]);
    // A shared mapping is refused; touching a private one is a fault.
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    const pid_t toucher = fork();
    if (toucher == 0) {
        signal(SIGBUS, SIG_DFL);  // a sanitizer's handler would make it an exit
        void *m = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) _exit(0);
        _exit(static_cast<volatile char *>(m)[0] == '5' ? 3 : 4);
    }
    const int st = reap(toucher, 5s);
    EXPECT_TRUE(st >= 0 && (WIFSIGNALED(st) || WEXITSTATUS(st) == 0)) << st;
    // The event is still there for the program's read.
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, '5');
    ASSERT_EQ(b.say("release 5"), "ok\n");
    ASSERT_EQ(b.say("run 100ms"), "ok\n");
    // With the slot empty a read-ahead would wait for an event: it must not,
    // and nobody's open may wait behind it.
    EXPECT_EQ(posix_fadvise(fd, 0, 8192, POSIX_FADV_WILLNEED), 0);
    EXPECT_TRUE(opens_promptly(b.node, 3s)) << "an open waits behind the kernel's read";
    close(fd);
}

struct AccessCase {
    int uid;
    int mask;
    int error;  // 0: allowed
};

TEST(BridgeNode, AccessAnswersAsTheOpenWouldAndAttributesAreTheModules) {
    Bridge b;
    START_BRIDGE(b);
    const AccessCase cases[] = {
        {0, F_OK, 0},     {0, R_OK | W_OK, 0},   {0, X_OK, EACCES},
        {65534, F_OK, 0}, {65534, R_OK, EACCES}, {65534, W_OK, EACCES},
    };
    for (const AccessCase &c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (c.uid != 0 && setuid(static_cast<uid_t>(c.uid)) != 0) _exit(100);
            _exit(access(b.node.c_str(), c.mask) == 0 ? 0 : errno);
        }
        const int st = reap(pid, 5s);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.error)
            << "uid " << c.uid << " mask " << c.mask << ": " << WEXITSTATUS(st);
    }
    errno = 0;
    EXPECT_EQ(chmod(b.node.c_str(), 0666), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(truncate(b.node.c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(chown(b.node.c_str(), 65534, 65534), -1);
    EXPECT_EQ(errno, EPERM);
    struct stat st {};
    ASSERT_EQ(stat(b.node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0600u);
    // A shell's "> node" still works: the truncation comes with the open.
    EXPECT_EQ(std::system(("echo R > " + b.node).c_str()), 0);
}

TEST(BridgeNode, TwoThreadsOnOneFileAWriteGoesThroughWhileAReadBlocks) {
    Bridge b;
    START_BRIDGE(b);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string got;
    std::thread reader([&] {
        char c = 0;
        if (read(fd, &c, 1) == 1) got = std::string(1, c);
    });
    std::this_thread::sleep_for(200ms);  // the read waits in the module
    const auto start = Clock::now();
    EXPECT_EQ(write(fd, "R", 1), 1);
    EXPECT_LT(Clock::now() - start, 500ms) << "the write waited behind the read";
    EXPECT_EQ(b.say("expect pin OUT_R high"), "ok\n");
    EXPECT_EQ(b.say("press 9"), "ok\n");
    reader.join();
    EXPECT_EQ(got, "9");
    close(fd);
}

TEST(BridgeNode, OnTheEmulatedCpuOpensBeyondTheTaskMemoryFailWithEagainAndTheBridgeGoesOn) {
    Bridge b("--cpu arm");
    START_BRIDGE(b);
    std::vector<int> fds;
    int eagain = 0, other = 0;
    for (int i = 0; i < 600; ++i) {
        const int fd = open(b.node.c_str(), O_RDWR);
        if (fd >= 0)
            fds.push_back(fd);
        else if (errno == EAGAIN)
            ++eagain;
        else
            ++other;
    }
    EXPECT_GT(fds.size(), 400u);
    EXPECT_GT(eagain, 0);
    EXPECT_EQ(other, 0);
    for (int fd : fds) close(fd);
    // The processes of the closed files are gone: as many opens succeed again.
    std::vector<int> again;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const int fd = open(b.node.c_str(), O_RDWR);
        if (fd < 0) break;
        again.push_back(fd);
    }
    EXPECT_EQ(again.size(), fds.size());
    for (int fd : again) close(fd);
    Reader r(b.node);
    EXPECT_EQ(b.say("press 3"), "ok\n");
    EXPECT_EQ(r.next(10s), "3");
}

TEST(BridgeNode, ABufferItCannotWriteGetsEfaultAndOneWritableInPartAShorterRead) {
    Bridge b("--reader");
    START_BRIDGE(b);
    const long page = sysconf(_SC_PAGESIZE);
    // Two pages: the first writable, the second read-only.
    auto *mem = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_READ), 0);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "E", 1), 1);
    // The "X" or "Y" of the reader's lines at power-on is gone from the slot
    // after the next keypad pass (at most 1 s).
    ASSERT_EQ(b.say("run 1100ms", 5s), "ok\n");
    ASSERT_EQ(b.say("card H10301 facility 12 number 3456"), "ok\n");
    ASSERT_EQ(b.say("run 100ms"), "ok\n");
    errno = 0;
    EXPECT_EQ(read(fd, mem + page, 300), -1);
    EXPECT_EQ(errno, EFAULT);
    // 10 writable bytes before the read-only page: a read of 10.
    const ssize_t n = read(fd, mem + page - 10, 300);
    EXPECT_EQ(n, 10);
    std::string text(mem + page - 10, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(text.rfind("[", 0), 0u) << "the frame from its start: " << text;
    char rest[300];
    const ssize_t m = read(fd, rest, sizeof rest);
    ASSERT_GT(m, 0);
    text.append(rest, static_cast<std::size_t>(m));
    unsigned facility = 0;
    unsigned long number = 0;
    EXPECT_EQ(
        tz2_h10301_decode(text.data(), static_cast<unsigned>(text.size()), &facility, &number), 1)
        << text;
    EXPECT_EQ(number, 3456ul);
    close(fd);
    munmap(mem, 2 * page);
}

// An open's errno, or 0 (the file closed again).
int open_error(const std::string &node) {
    const int fd = open(node.c_str(), O_RDWR);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

TEST(BridgeReset, AWatchdogResetEndsTheCallsAndFilesAndTheModuleLoadsAgain) {
    Bridge b("--speed 10");
    START_BRIDGE(b);
    Reader blocked(b.node);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(blocked.next(200ms), "");  // waiting in the module
    ASSERT_EQ(write(fd, "&", 1), 1);     // 3 s later (0.3 s here) the board resets
    EXPECT_EQ(blocked.next(5s), "EIO");
    EXPECT_EQ(blocked.next(), "EIO") << "every later read fails at once";
    errno = 0;
    EXPECT_EQ(write(fd, "R", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(open_error(b.node), ENODEV);
    const std::string load = b.say("load", 10s);
    EXPECT_EQ(load.rfind("ok", 0), 0u) << load;
    EXPECT_EQ(open_error(b.node), 0);
    Reader again(b.node);
    EXPECT_EQ(b.say("press 5"), "ok\n");
    EXPECT_EQ(again.next(), "5");
    EXPECT_NE(b.timeline().find("BOARD RESET"), std::string::npos) << b.timeline();
}

TEST(BridgeReset, WithRebootTheModuleIsLoadedAgainAsAtStartUp) {
    Bridge b("--speed 10 --reboot");
    START_BRIDGE(b);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "&", 1), 1);
    ASSERT_TRUE(wait_for(
        [&] { return b.timeline().find("loading the module again") != std::string::npos; }, 5s))
        << b.timeline();
    errno = 0;
    EXPECT_EQ(write(fd, "R", 1), -1) << "a file of the earlier boot";
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(open_error(b.node), 0);
    EXPECT_EQ(b.quit(), 0);
}

}  // namespace
}  // namespace bridge_test
