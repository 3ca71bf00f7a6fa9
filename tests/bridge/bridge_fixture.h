// A bridge (`tz2sim serve`) for a test: a fresh temporary directory with the
// mount point and the control socket, every wait bounded, and an unmount at
// the end whatever happened. Where FUSE cannot be used the bridge says so
// (exit status 3) and the test is skipped with its reason.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bridge_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits for a child to end, at most `limit`; its wait status, or -1.
inline int reap(pid_t pid, std::chrono::milliseconds limit) {
    int status = -1;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return ended ? status : -1;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads what `fd` has into `got`, waiting until `end`; false at the end of
// the stream or the deadline.
inline bool read_more(int fd, std::string &got, Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return Clock::now() < end;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    return true;
}

class Bridge {
  public:
    // Starts the bridge; `skip` is set to the reason when FUSE is not there.
    // `before` runs in the bridge's shell first (a ulimit).
    explicit Bridge(const std::string &options = "", const std::string &before = "") {
        char tmpl[] = "/tmp/tz2bridge-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir = d;
        // Other uids must reach the mount, so that the node's own check decides.
        chmod(d, 0755);
        mount = dir + "/mnt";
        node = mount + "/tzkeypad";
        socket_path = dir + "/control";
        log = dir + "/timeline.txt";
        errors = dir + "/stderr.txt";
        std::filesystem::create_directory(mount);
        const std::string cmd = before + std::string(" exec ") + TZ2SIM_EXE + " serve --mount " +
                                mount + " --control " + socket_path + " " + options + " >" + log +
                                " 2>" + errors + " </dev/null";
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready when the control socket answers (it is made after the mount).
        const bool up = wait_for(
            [&] {
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
                    pid = -1;
                    return true;
                }
                return connect_control();
            },
            20s);
        if (pid < 0) {
            const std::string why = slurp(errors);
            if (exit_status == 3)
                skip = "FUSE is not available here: " + why;
            else if (why.find("built without") != std::string::npos ||
                     why.find("not in this build") != std::string::npos)
                skip = "this build cannot: " + why;  // the panel, the emulated CPU
            else
                error = "the bridge ended with status " + std::to_string(exit_status) + ": " + why;
        } else if (!up) {
            error = "the bridge did not come up within 20 s: " + slurp(errors);
        }
    }

    ~Bridge() {
        if (pid > 0) {
            if (fd_ >= 0) (void)say("quit");
            if (reap(pid, 10s) < 0) {
                kill(pid, SIGKILL);
                reap(pid, 5s);
            }
        }
        if (fd_ >= 0) close(fd_);
        // Whatever happened above, nothing stays mounted.
        if (!mount.empty()) {
            const std::string u = "fusermount3 -u -z " + mount + " >/dev/null 2>&1";
            (void)!std::system(u.c_str());
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    bool ok() const { return skip.empty() && error.empty(); }

    // One line to the control channel; its whole answer (body lines and the
    // acknowledgement), or what came and "(no answer)".
    std::string say(const std::string &line, std::chrono::milliseconds limit = 10s) {
        const std::string l = line + "\n";
        if (send(fd_, l.data(), l.size(), MSG_NOSIGNAL) < 0) return "send failed";
        std::string answer;
        const auto end = Clock::now() + limit;
        for (;;) {
            // An answer ends with a line that does not begin with two blanks.
            std::size_t start = 0;
            for (std::size_t nl; (nl = answer.find('\n', start)) != std::string::npos;
                 start = nl + 1)
                if (answer.compare(start, 2, "  ") != 0) return answer;
            if (!read_more(fd_, answer, end)) return answer + "(no answer)";
        }
    }

    // A fresh connection to the control channel, or -1.
    int connect_again() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The timeline so far.
    std::string timeline() const { return slurp(log); }

    // Stops the bridge; its exit status.
    int quit() {
        (void)say("quit");
        const int st = reap(pid, 15s);
        pid = -1;
        return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string dir, mount, node, socket_path, log, errors;
    std::string skip, error;
    pid_t pid = -1;
    int exit_status = 0;

  private:
    bool connect_control() {
        fd_ = connect_again();
        return fd_ >= 0;
    }
    int fd_ = -1;
};

// Whether `dir` is a mount point now (in /proc/self/mounts).
inline bool mounted(const std::string &dir) {
    std::ifstream in("/proc/self/mounts");
    for (std::string dev, where, rest; in >> dev >> where && std::getline(in, rest);)
        if (where == dir) return true;
    return false;
}

// The start of every test that needs a running bridge.
#define START_BRIDGE(b)                                  \
    do {                                                 \
        if (!(b).skip.empty()) GTEST_SKIP() << (b).skip; \
        ASSERT_TRUE((b).ok()) << (b).error;              \
    } while (0)

// A child that reads the node and reports every read's result on a pipe:
// the bytes, or the errno's name.
class Reader {
  public:
    Reader(const std::string &node, int uid = 0, bool catch_usr1 = true) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            if (catch_usr1) {
                // No SA_RESTART: the signal ends the read with EINTR.
                struct sigaction sa {};
                sa.sa_handler = [](int) {};
                sigaction(SIGUSR1, &sa, nullptr);
            }
            if (uid != 0 && setuid(static_cast<uid_t>(uid)) != 0) _exit(2);
            const int fd = open(node.c_str(), O_RDWR);
            if (fd < 0) {
                const std::string m = std::string(strerrorname(errno)) + "\n";
                (void)!write(p[1], m.data(), m.size());
                _exit(0);
            }
            for (;;) {
                char buf[300];
                const ssize_t n = read(fd, buf, sizeof buf);
                std::string m = n < 0 ? std::string(strerrorname(errno)) : std::string(buf, n);
                m += "\n";
                if (write(p[1], m.data(), m.size()) < 0) _exit(1);
            }
        }
        close(p[1]);
        fd_ = p[0];
    }
    ~Reader() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            reap(pid, 5s);
        }
        if (fd_ >= 0) close(fd_);
    }
    // The next report, or "" when none comes within `limit`.
    std::string next(std::chrono::milliseconds limit = 3s) {
        const auto end = Clock::now() + limit;
        for (;;) {
            const std::size_t nl = got_.find('\n');
            if (nl != std::string::npos) {
                std::string m = got_.substr(0, nl);
                got_.erase(0, nl + 1);
                return m;
            }
            if (!read_more(fd_, got_, end)) return "";
        }
    }
    pid_t pid = -1;

  private:
    static const char *strerrorname(int e) {
        switch (e) {
            case EACCES:
                return "EACCES";
            case EINTR:
                return "EINTR";
            case ENOENT:
                return "ENOENT";
            case ENOTCONN:
                return "ENOTCONN";
            case EIO:
                return "EIO";
            case ENODEV:
                return "ENODEV";
            default:
                return "other";
        }
    }
    int fd_ = -1;
    std::string got_;
};

}  // namespace bridge_test
