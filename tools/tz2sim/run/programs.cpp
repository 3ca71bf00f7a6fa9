#include "programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "parser.h"
#include "session.h"

extern char **environ;

namespace tz2sim {

namespace {

using WallClock = std::chrono::steady_clock;

std::string signal_name(int sig) {
    const char *n = sigabbrev_np(sig);
    return n != nullptr ? std::string("SIG") + n : "signal " + std::to_string(sig);
}

// The host's name of the system call a thread is in, from /proc.
std::string call_of(pid_t pid, int tid) {
    const std::string base =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid > 0 ? tid : pid);
    std::ifstream st(base + "/stat");
    std::string stat;
    std::getline(st, stat);
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R')
        return "computing (no call of the virtual terminal)";
    std::ifstream sc(base + "/syscall");
    long nr = -1;
    if (!(sc >> nr) || nr < 0) return "an unknown state";
#if defined(__x86_64__)
    static const std::map<long, const char *> names = {
        {0, "read"},        {1, "write"},          {7, "poll"},          {23, "select"},
        {34, "pause"},      {35, "nanosleep"},     {43, "accept"},       {45, "recvfrom"},
        {47, "recvmsg"},    {61, "wait4"},         {202, "futex"},       {230, "clock_nanosleep"},
        {232, "epoll_wait"}, {270, "pselect6"},    {271, "ppoll"},       {281, "epoll_pwait"},
        {128, "rt_sigtimedwait"}, {130, "rt_sigsuspend"}, {42, "connect"}, {288, "accept4"},
    };
    if (const auto it = names.find(nr); it != names.end())
        return std::string("the host's ") + it->second + " (system call " + std::to_string(nr) +
               ", not one of the virtual terminal)";
#endif
    return "the host's system call " + std::to_string(nr) + " (not one of the virtual terminal)";
}

// Which path a program's PATH names: absolute, relative to the scenario's
// directory when it has a '/', else searched in $PATH as a shell does.
std::string resolve_program(const std::string &path, const std::string &base_dir) {
    if (path.empty() || path[0] == '/') return path;
    if (path.find('/') != std::string::npos) return base_dir + "/" + path;
    const char *env = std::getenv("PATH");
    std::string dirs = env != nullptr ? env : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = colon > at ? dirs.substr(at, colon - at) : ".";
        const std::string candidate = dir + "/" + path;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return path;
}

// Whether a thread sleeps (in any call of the host).
bool sleeping(pid_t pid, int tid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(st, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Whether a thread sleeps in a futex: it waits for another thread of its
// program (a join, a lock, a condition variable), not for the host.
bool in_futex(pid_t pid, int tid) {
    if (!sleeping(pid, tid)) return false;
    std::ifstream sc("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return static_cast<bool>(sc >> nr) && nr == SYS_futex;
}

}  // namespace

std::string describe_exit(const ProgramExit &e) {
    return e.signalled ? "killed by " + signal_name(e.value)
                       : "exit status " + std::to_string(e.value);
}

Programs::Programs(Session &s) : s_(s), files_(s) {
    files_.label([this](int pid) {
        for (const auto &p : progs_)
            if (p->pid == pid) return p->spec.name;
        return "pid " + std::to_string(pid);
    });
    if (const char *v = std::getenv("TZ2SIM_STALL"); v != nullptr && std::atof(v) > 0)
        stall_seconds_ = std::atof(v);
}

Programs::~Programs() {
    for (auto &p : progs_) {
        if (!p->exited && p->pid > 0) {
            ::kill(p->pid, SIGKILL);
            ::waitpid(p->pid, nullptr, 0);
        }
        for (int fd : {p->pidfd, p->reg, p->out, p->err})
            if (fd >= 0) ::close(fd);
        for (auto &t : p->threads)
            if (t->fd >= 0) ::close(t->fd);
    }
}

std::string Programs::preload_path(std::string &why) {
    if (const char *e = std::getenv("TZ2_PRELOAD"); e != nullptr && *e != 0) return e;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = exe.parent_path().parent_path() / "lib" / "libtz2preload.so";
        if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
    }
#ifdef TZ2_PRELOAD_BUILT
    (void)why;
    return TZ2_PRELOAD_BUILT;
#else
    why = "this build of tz2sim has no preload library (a cross or fuzz build)";
    return {};
#endif
}

void Programs::note(const Program &p, const std::string &what) {
    s_.timeline().add(s_.now(), Detail::Normal, p.spec.name + " " + what);
}

bool Programs::start(const StartProgram &spec, const std::string &base_dir, std::string &error) {
    std::string why;
    const std::string preload = preload_path(why);
    if (preload.empty()) {
        error = why;
        return false;
    }
    const std::string path = resolve_program(spec.path, base_dir);
    if (::access(path.c_str(), X_OK) != 0) {
        error = "cannot start " + quote(spec.path) + " (" + path + "): " + std::strerror(errno);
        return false;
    }
    int reg[2], out[2], err[2], status[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reg) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(status, O_CLOEXEC) != 0) {
        error = std::string("no channel for the program: ") + std::strerror(errno);
        return false;
    }
    // The environment: tz2sim's, the scenario's, and the library.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind(TZ2P_ENV_SOCKET "=", 0) == 0) continue;
        env.push_back(v);
    }
    for (const std::string &v : spec.env) {
        const std::string key = v.substr(0, v.find('='));
        std::erase_if(env, [&](const std::string &x) { return x.substr(0, x.find('=')) == key; });
        env.push_back(v);
    }
    const char *old_preload = std::getenv("LD_PRELOAD");
    env.push_back("LD_PRELOAD=" + preload +
                  (old_preload != nullptr && *old_preload != 0 ? ":" + std::string(old_preload) : ""));
    // A program built with AddressSanitizer accepts a library ahead of its runtime.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (const std::string &v : env)
        if (v.rfind("ASAN_OPTIONS=", 0) == 0) asan += ":" + v.substr(13);
    std::erase_if(env, [](const std::string &x) { return x.rfind("ASAN_OPTIONS=", 0) == 0; });
    env.push_back(asan);
    env.push_back(std::string(TZ2P_ENV_SOCKET "=") + std::to_string(reg[1]));
    std::vector<std::string> argv = {spec.path};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<char *> cargv, cenv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string dir = spec.dir.empty() ? std::string() : spec.dir[0] == '/' ? spec.dir : base_dir + "/" + spec.dir;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::fcntl(reg[1], F_SETFD, 0);  // the one descriptor the program inherits
        int e = 0;
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) e = errno;
        if (e == 0) {
            ::execve(path.c_str(), cargv.data(), cenv.data());
            e = errno;
        }
        (void)!::write(status[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(reg[1]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(status[1]);
    if (pid < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        for (int fd : {reg[0], out[0], err[0], status[0]}) ::close(fd);
        return false;
    }
    int child_errno = 0;
    const bool failed = ::read(status[0], &child_errno, sizeof child_errno) == sizeof child_errno;
    ::close(status[0]);
    if (failed) {
        ::waitpid(pid, nullptr, 0);
        for (int fd : {reg[0], out[0], err[0]}) ::close(fd);
        error = "cannot start " + quote(spec.path) +
                (!dir.empty() ? " in " + dir : std::string()) + ": " + std::strerror(child_errno);
        return false;
    }
    auto p = std::make_unique<Program>();
    p->spec = spec;
    p->pid = pid;
    p->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    p->reg = reg[0];
    p->out = out[0];
    p->err = err[0];
    for (int fd : {p->out, p->err}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string shown = quote(spec.path);
    for (const auto &a : spec.args) shown += " " + quote(a);
    // Not its host pid: the timeline is the same from run to run.
    note(*p, "started: " + shown + " (uid " + std::to_string(spec.uid) + ")");
    progs_.push_back(std::move(p));
    return true;
}

std::optional<ProgramExit> Programs::exit_of(const std::string &name) const {
    for (const auto &p : progs_)
        if (p->spec.name == name && p->exited) return p->exit;
    return std::nullopt;
}

// ---- waiting for the programs ----------------------------------------------------------

bool Programs::quiescent(bool look_at_threads) const {
    for (const auto &p : progs_) {
        if (p->exited || p->dead) continue;
        bool any = false;
        for (const auto &t : p->threads) {
            if (!t->alive) continue;
            any = true;
            if (t->waiting) continue;
            if (t->tid == 0) return false;  // about to say who it is
            // One found waiting for another thread is looked at again at once.
            if (!(look_at_threads || t->parked)) return false;
            t->parked = t->called ? in_futex(p->pid, t->tid) : sleeping(p->pid, t->tid);
            if (!t->parked) return false;
        }
        if (!any) return false;  // starting, or running outside the library
    }
    return true;
}

// Reads what the program wrote (a full pipe would stop it), without a
// timeline line yet: those come in the programs' order (take_output).
bool Programs::drain(Program &p, bool err) {
    int &fd = err ? p.err : p.out;
    std::string &buf = err ? p.err_buf : p.out_buf;
    char chunk[4096];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ::close(fd);
            fd = -1;
            return true;
        }
        break;
    }
    return fd < 0;
}

void Programs::take_output(Program &p, bool err, bool all) {
    std::string &buf = err ? p.err_buf : p.out_buf;
    if (drain(p, err)) all = true;
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
        note(p, std::string(err ? "stderr" : "stdout") + ": " + buf.substr(0, nl));
        buf.erase(0, nl + 1);
    }
    if (all && !buf.empty()) {
        note(p, std::string(err ? "stderr" : "stdout") + ": " + buf);
        buf.clear();
    }
}

void Programs::reap(Program &p, bool wait) {
    if (p.exited) return;
    int status = 0;
    const pid_t r = ::waitpid(p.pid, &status, wait ? 0 : WNOHANG);
    if (r != p.pid) return;
    take_output(p, false, true);
    take_output(p, true, true);
    p.exited = true;
    p.exit.when = s_.now();
    p.exit.signalled = WIFSIGNALED(status);
    p.exit.value = p.exit.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    for (auto &t : p.threads) {
        t->alive = false;
        if (t->fd >= 0) ::close(t->fd);
        t->fd = -1;
    }
    if (p.pidfd >= 0) ::close(p.pidfd);
    p.pidfd = -1;
    if (p.reg >= 0) ::close(p.reg);
    p.reg = -1;
    note(p, "exited: " + describe_exit(p.exit));
    // The program's files on the node close as its process ends.
    files_.close_of(p.pid);
}

void Programs::take_registration(Program &p) {
    tz2p_hello hello{};
    iovec iov{&hello, sizeof hello};
    char ctl[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    const ssize_t n = ::recvmsg(p.reg, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0) {
            ::close(p.reg);
            p.reg = -1;
        }
        return;
    }
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return;
    auto t = std::make_unique<Thread>();
    std::memcpy(&t->fd, CMSG_DATA(c), sizeof(int));
    t->tid = hello.tid;
    p.threads.push_back(std::move(t));
}

void Programs::take_request(Program &p, Thread &t) {
    tz2p_request q{};
    const ssize_t n = ::recv(t.fd, &q, sizeof q, MSG_DONTWAIT);
    if (n < 0) return;
    if (n == 0) {
        // The thread ended (or the program is ending).
        t.alive = false;
        ::close(t.fd);
        t.fd = -1;
        return;
    }
    if (q.op == TZ2P_STARTED) {
        t.tid = static_cast<int>(q.a);
        return;
    }
    if (q.op == TZ2P_CANCEL) {
        // The host's descriptor became ready first: the poll's wait ends.
        if (t.waiting && t.req.op == TZ2P_WAIT) answer(p, t, 1);
        return;
    }
    t.req = q;
    t.waiting = true;
    t.started = false;
    t.parked = false;
    t.called = true;
}

int Programs::wait_events(int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Program *, Thread *>> who;  // thread nullptr: see kinds below
    std::vector<int> kind;                            // 0 thread, 1 registration, 2 out, 3 err, 4 exit
    for (auto &p : progs_) {
        // An ended one's descriptors stay readable: it is reaped in order.
        if (p->exited || p->dead) continue;
        if (p->pidfd < 0) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == p->pid) {
                p->dead = true;
                continue;
            }
        }
        const auto add = [&](int fd, Thread *t, int k) {
            if (fd < 0) return;
            fds.push_back({fd, POLLIN, 0});
            who.emplace_back(p.get(), t);
            kind.push_back(k);
        };
        for (auto &t : p->threads)
            if (t->alive) add(t->fd, t.get(), 0);
        add(p->reg, nullptr, 1);
        add(p->out, nullptr, 2);
        add(p->err, nullptr, 3);
        add(p->pidfd, nullptr, 4);
    }
    if (fds.empty()) return 0;
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n <= 0) return 0;
    // Output first: a program writes before it makes its next call.
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0 && (kind[i] == 2 || kind[i] == 3))
            drain(*who[i].first, kind[i] == 3);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Program &p = *who[i].first;
        if (kind[i] == 1) take_registration(p);
        if (kind[i] == 0 && who[i].second->alive) take_request(p, *who[i].second);
    }
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0 && kind[i] == 4) who[i].first->dead = true;
    return n;
}

void Programs::stalled(Program &p) {
    std::string where;
    // Threads by their order of appearance (the first is the main thread).
    for (std::size_t i = 0; i < p.threads.size() && where.empty(); ++i)
        if (p.threads[i]->alive && !p.threads[i]->waiting && !p.threads[i]->parked)
            where = "thread " + std::to_string(i + 1) + " has been in " +
                    call_of(p.pid, p.threads[i]->tid);
    if (where.empty()) where = "has been in " + call_of(p.pid, p.pid);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", stall_seconds_);
    const std::string text = "program " + p.spec.name + ": " + where + " for " + secs +
                             "s of wall-clock time: simulated time cannot go on";
    s_.failures_.push_back({p.spec.pos, p.spec.text, "the program to wait in a call of the "
                                                     "virtual terminal or to exit",
                            text, s_.now()});
    s_.timeline().add(s_.now(), Detail::Quiet, "FAILED: " + text + "; it is killed");
    p.stalled = true;
    ::kill(p.pid, SIGKILL);
    reap(p, true);
}

void Programs::settle() {
    for (;;) {
        const auto started = WallClock::now();
        // Where the threads are is looked at only when no call came for a while.
        bool look = false;
        while (!quiescent(look)) {
            const double waited =
                std::chrono::duration<double>(WallClock::now() - started).count();
            if (waited >= stall_seconds_) {
                for (auto &p : progs_) {
                    if (p->exited || p->dead) continue;
                    bool busy = true;
                    for (const auto &t : p->threads)
                        if (t->alive) busy = busy && t->waiting;
                    bool any = false;
                    for (const auto &t : p->threads) any = any || t->alive;
                    if (!any || !busy) stalled(*p);
                }
                break;
            }
            const int left = static_cast<int>((stall_seconds_ - waited) * 1000) + 1;
            look = wait_events(std::min(left, look ? 5 : 1)) == 0;
        }
        // Output written before the calls (a program writes, then waits).
        for (auto &p : progs_) {
            take_output(*p, false, false);
            take_output(*p, true, false);
            if (!p->exited && (p->dead || p->pidfd < 0)) reap(*p, p->dead);
        }
        // Every request is in: they start in a fixed order (program, thread).
        bool answered = false;
        for (auto &p : progs_)
            for (auto &t : p->threads)
                if (t->alive && t->waiting && !t->started) {
                    start_request(*p, *t);
                    answered = answered || !t->waiting;
                }
        // Signals that came while no thread waited.
        for (auto &p : progs_) {
            if (p->exited || p->pending.empty()) continue;
            std::vector<int> sigs;
            sigs.swap(p->pending);
            for (int sig : sigs) deliver(*p, sig);
        }
        // What was sent before the programs came to wait (a thread's first
        // call, registered in the meantime) is taken before time moves on.
        if (!answered && wait_events(0) == 0 && quiescent(true)) return;
    }
}

// ---- the calls ----------------------------------------------------------------------------

Time Programs::clock_value(int clock) const {
    return s_.now() + (clock == 0 ? TZ2P_REALTIME_EPOCH * 1000000000LL : 0);
}

void Programs::answer(Program &p, Thread &t, tz2p_reply &r) {
    (void)p;
    r.sig = std::exchange(t.sig, 0);
    t.waiting = false;
    t.started = false;
    t.until = -1;
    t.node_id = 0;
    if (!t.alive || t.fd < 0) return;
    const std::size_t n = offsetof(tz2p_reply, data) + r.len;
    if (::send(t.fd, &r, n, MSG_NOSIGNAL) < 0) t.alive = false;
}

void Programs::answer(Program &p, Thread &t, std::int64_t result, std::int64_t a, std::int64_t b) {
    tz2p_reply r{};
    r.result = result;
    r.a = a;
    r.b = b;
    answer(p, t, r);
}

void Programs::start_request(Program &p, Thread &t) {
    using Op = NodeRequest::Op;
    const tz2p_request &q = t.req;
    t.started = true;
    const auto node = [&](Op op) {
        NodeRequest r;
        r.op = op;
        r.id = next_id_++;
        r.file = static_cast<std::uint64_t>(q.handle);
        r.uid = p.spec.uid;
        r.pid = p.pid;
        r.flags = static_cast<unsigned>(q.b) & 07777777u;
        r.size = static_cast<std::size_t>(q.a);
        r.cmd = static_cast<unsigned>(q.a);
        r.arg = static_cast<unsigned long>(q.b);
        if (op == Op::Write) r.data.assign(q.data, std::min<std::size_t>(q.len, TZ2P_DATA_MAX));
        Program *pp = &p;
        Thread *tt = &t;
        t.node_id = r.id;
        r.reply = [this, pp, tt, op](const NodeReply &rep) {
            tz2p_reply out{};
            out.result = op == Op::Open && rep.result == 0 ? static_cast<std::int64_t>(rep.file)
                                                          : rep.result;
            // Ended by end_nonblocking_reads(), not by a signal of its own.
            if (std::exchange(tt->nonblock, false) && out.result == -EINTR && tt->sig == 0)
                out.result = -EAGAIN;
            if (op == Op::Read && rep.result > 0) {
                out.len = static_cast<std::uint32_t>(std::min<std::size_t>(rep.data.size(), TZ2P_DATA_MAX));
                std::memcpy(out.data, rep.data.data(), out.len);
            }
            answer(*pp, *tt, out);
        };
        files_.submit(std::move(r));
    };
    switch (q.op) {
        case TZ2P_OPEN: {
            const std::string path(q.data, std::min<std::size_t>(q.len, TZ2P_DATA_MAX));
            if (path != TZ2_NODE_PATH) {
                answer(p, t, -ENOENT);
                return;
            }
            node(Op::Open);
            return;
        }
        case TZ2P_CLOSE:
            node(Op::Release);
            return;
        case TZ2P_READ:
            t.nonblock = q.c != 0;
            node(Op::Read);
            return;
        case TZ2P_WRITE:
            node(Op::Write);
            return;
        case TZ2P_IOCTL:
            node(Op::Ioctl);
            return;
        case TZ2P_CLOCK:
            t.until = s_.now() + kClockReadCost;
            return;
        case TZ2P_SLEEP: {
            Time until = q.a;
            if (q.b != 0)
                until = q.c == 0 ? q.a - TZ2P_REALTIME_EPOCH * 1000000000LL : q.a;
            else
                until = s_.now() + std::max<std::int64_t>(q.a, 0);
            if (until <= s_.now()) {
                answer(p, t, 0);
                return;
            }
            t.until = until;
            return;
        }
        case TZ2P_WAIT:
            t.until = q.a < 0 ? -1 : s_.now() + q.a;
            if (q.a == 0) answer(p, t, 0);
            return;
        case TZ2P_ITIMER: {
            const Time left = p.itimer.due != 0 ? p.itimer.due - s_.now() : 0;
            const Time interval = p.itimer.interval;
            if (q.b != 0) {
                p.itimer.due = q.c > 0 ? s_.now() + q.c : 0;
                p.itimer.interval = q.d > 0 ? q.d : 0;
                p.itimer.sig = SIGALRM;
            }
            answer(p, t, 0, left, interval);
            return;
        }
        case TZ2P_TIMER: {
            Timer &tm = p.timers[q.handle];
            const Time left = tm.due != 0 ? tm.due - s_.now() : 0;
            const Time interval = tm.interval;
            switch (q.a) {
                case 3:
                    tm = Timer{0, 0, static_cast<int>(q.b), static_cast<int>(q.c)};
                    break;
                case 0: {
                    Time due = q.b;
                    if (q.d != 0 && tm.clock == 0) due -= TZ2P_REALTIME_EPOCH * 1000000000LL;
                    if (q.d == 0) due += s_.now();
                    tm.due = q.b > 0 ? std::max(due, s_.now() + 1) : 0;
                    tm.interval = q.c > 0 ? q.c : 0;
                    break;
                }
                case 2:
                    p.timers.erase(q.handle);
                    break;
                default:
                    break;
            }
            answer(p, t, 0, left, interval);
            return;
        }
        default:
            answer(p, t, -ENOSYS);
            return;
    }
}

// A signal to one thread that waits: the first (the main thread) unless it
// is in a call that cannot be interrupted and another waits interruptibly.
void Programs::deliver(Program &p, int sig) {
    if (p.exited) return;
    if (sig == SIGKILL) {
        ::kill(p.pid, SIGKILL);
        reap(p, true);
        return;
    }
    Thread *target = nullptr;
    for (auto &t : p.threads)
        if (t->alive && t->waiting && t->started && t->sig == 0) {
            target = t.get();
            break;
        }
    if (target == nullptr) {
        p.pending.push_back(sig);
        return;
    }
    Thread &t = *target;
    t.sig = sig;
    switch (t.req.op) {
        case TZ2P_SLEEP:
            answer(p, t, -EINTR, t.until - s_.now());
            return;
        case TZ2P_WAIT:
            answer(p, t, -EINTR);
            return;
        case TZ2P_READ:
        case TZ2P_WRITE:
        case TZ2P_IOCTL:
        case TZ2P_OPEN: {
            NodeRequest r;
            r.op = NodeRequest::Op::Interrupt;
            r.target = t.node_id;
            files_.submit(std::move(r));
            return;
        }
        default:
            return;  // comes with the answer
    }
}

bool Programs::signal(const std::string &name, int sig) {
    for (auto &p : progs_)
        if (p->spec.name == name && !p->exited) {
            note(*p, "gets " + signal_name(sig));
            deliver(*p, sig);
            return true;
        }
    return false;
}

Time Programs::next_due() const {
    Time next = sim::kNever;
    for (const auto &p : progs_) {
        if (p->exited) continue;
        for (const auto &t : p->threads)
            if (t->alive && t->waiting && t->started && t->until >= 0) next = std::min(next, t->until);
        if (p->itimer.due != 0) next = std::min(next, p->itimer.due);
        for (const auto &[id, tm] : p->timers)
            if (tm.due != 0) next = std::min(next, tm.due);
    }
    return next;
}

void Programs::fire_due() {
    const Time now = s_.now();
    for (auto &p : progs_) {
        if (p->exited) continue;
        for (auto &t : p->threads) {
            if (!t->alive || !t->waiting || !t->started || t->until < 0 || t->until > now) continue;
            if (t->req.op == TZ2P_CLOCK) {
                const Time v = clock_value(static_cast<int>(t->req.a));
                answer(*p, *t, 0, v / 1000000000LL, v % 1000000000LL);
            } else {
                answer(*p, *t, 0, 0);
            }
        }
        const auto expire = [&](Timer &tm) {
            if (tm.due == 0 || tm.due > now) return;
            tm.due = tm.interval > 0 ? tm.due + tm.interval : 0;
            deliver(*p, tm.sig);
        };
        expire(p->itimer);
        for (auto &[id, tm] : p->timers) expire(tm);
    }
}

// A read of a file made non-blocking after its blocking open: where it
// would wait at this instant, it ends (the program gets EAGAIN).
bool Programs::end_nonblocking_reads() {
    const auto pending = [this] {
        for (const auto &p : progs_)
            for (const auto &t : p->threads)
                if (t->alive && t->waiting && t->started && t->nonblock) return true;
        return false;
    };
    if (!pending()) return false;
    s_.terminal().run_for(0);
    files_.poll();
    for (auto &p : progs_)
        for (auto &t : p->threads)
            if (t->alive && t->waiting && t->started && t->nonblock) {
                NodeRequest r;
                r.op = NodeRequest::Op::Interrupt;
                r.target = t->node_id;
                files_.submit(std::move(r));
            }
    s_.terminal().run_for(0);
    files_.poll();
    return true;
}

void Programs::run_for(Time d) {
    sim::Terminal &term = s_.terminal();
    const Time end = s_.now() + d;
    for (;;) {
        settle();
        if (end_nonblocking_reads()) continue;
        while (next_due() <= s_.now()) {
            fire_due();
            settle();
        }
        if (s_.now() >= end) break;
        const Time until = std::min(end, next_due());
        if (files_.any_in_flight())
            term.run_until([this] { return files_.any_done(); }, until - s_.now());
        else
            term.run_for(until - s_.now());
        files_.poll();
    }
}

void Programs::end_all() {
    bool any = false;
    for (auto &p : progs_) {
        if (p->exited) continue;
        any = true;
        note(*p, "still running at the end of the scenario: SIGTERM");
        deliver(*p, SIGTERM);
    }
    if (!any) return;
    for (Time waited = 0; waited < sim::seconds(1); waited += sim::milliseconds(10)) {
        run_for(sim::milliseconds(10));
        if (std::all_of(progs_.begin(), progs_.end(), [](const auto &p) { return p->exited; }))
            break;
    }
    for (auto &p : progs_) {
        if (p->exited) continue;
        note(*p, "did not end within 1s of SIGTERM: SIGKILL");
        deliver(*p, SIGKILL);
    }
    files_.poll();
}

}  // namespace tz2sim
