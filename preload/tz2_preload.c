/*
 * libtz2preload: run an unmodified program inside a tz2sim scenario.
 *
 * Loaded with LD_PRELOAD by tz2sim, it takes the program's calls on
 * /dev/tzkeypad and its clocks, sleeps and timers, and hands each to tz2sim,
 * which carries it out in simulated time and answers when the simulated call
 * returns. Everything else goes to the host. Without TZ2SIM_SOCKET (or in a
 * forked child) every call goes to the host.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <tz2/tz2_keypad.h>

#include "tz2_preload_protocol.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_FDS 4096
#define MAX_TIMERS 64
/* Channels live above the descriptors a program usually uses. */
#define CHANNEL_FD_MIN 900

static int registration = -1; /* -1: every call goes to the host */
static pthread_mutex_t registration_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t channel_key;
static __thread int channel = -1;

struct node_fd {
    int used;
    int32_t handle;
    int flags;      /* its status flags, for F_GETFL */
    int open_flags; /* those it was opened with (the terminal kernel's file has them) */
};
static struct node_fd nodes[MAX_FDS];
static pthread_mutex_t nodes_lock = PTHREAD_MUTEX_INITIALIZER;

struct sim_timer {
    int used;
    int sig;
};
static struct sim_timer timers[MAX_TIMERS];

#define REAL(name)                                            \
    ({                                                        \
        static __typeof__(&name) real_;                       \
        if (real_ == NULL) real_ = (__typeof__(&name))real_fn(#name); \
        real_;                                                \
    })
static void *real_fn(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL) abort();
    return f;
}

static void channel_gone(void *p) {
    (void)p;
    if (channel >= 0) REAL(close)(channel);
    channel = -1;
}

static void after_fork_child(void) {
    /* The child runs on the host: the channels belong to the parent. */
    registration = -1;
    channel = -1;
    memset(nodes, 0, sizeof nodes);
}

__attribute__((constructor)) static void tz2p_init(void) {
    const char *s = getenv(TZ2P_ENV_SOCKET);
    if (s == NULL || *s == 0) return;
    int fd = atoi(s);
    if (fcntl(fd, F_GETFD) < 0) return; /* a program exec'd by the program: on the host */
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    registration = fd;
    pthread_key_create(&channel_key, channel_gone);
    pthread_atfork(NULL, NULL, after_fork_child);
}

/* A channel made and handed over to tz2sim, for the thread `tid`. */
static int new_channel(int32_t tid) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    int high = fcntl(sv[0], F_DUPFD_CLOEXEC, CHANNEL_FD_MIN);
    REAL(close)(sv[0]);
    if (high < 0) {
        REAL(close)(sv[1]);
        return -1;
    }
    struct tz2p_hello hello = {tid};
    struct iovec iov = {&hello, sizeof hello};
    char ctl[CMSG_SPACE(sizeof(int))];
    memset(ctl, 0, sizeof ctl);
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &sv[1], sizeof(int));
    pthread_mutex_lock(&registration_lock);
    ssize_t r;
    do r = sendmsg(registration, &m, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    pthread_mutex_unlock(&registration_lock);
    REAL(close)(sv[1]);
    if (r < 0) {
        REAL(close)(high);
        return -1;
    }
    return high;
}

static void adopt_channel(int ch) {
    channel = ch;
    pthread_setspecific(channel_key, &channel);
}

/* This thread's channel, made and handed over at its first call. */
static int my_channel(void) {
    if (channel >= 0 || registration < 0) return channel;
    const int ch = new_channel((int32_t)syscall(SYS_gettid));
    if (ch >= 0) adopt_channel(ch);
    return ch;
}

static int send_request(int ch, const struct tz2p_request *q) {
    const size_t n = offsetof(struct tz2p_request, data) + q->len;
    ssize_t r;
    do r = send(ch, q, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
}

static int receive_reply(int ch, struct tz2p_reply *p) {
    ssize_t r;
    do r = recv(ch, p, sizeof *p, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        /* tz2sim went away: the run is over. */
        _exit(127);
    }
    return 0;
}

/* Whether a signal would do something now (so a call it ends returns EINTR). */
static int signal_acts(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, NULL, &mask);
    if (sigismember(&mask, sig)) return 0;
    struct sigaction sa;
    sigaction(sig, NULL, &sa);
    if (sa.sa_handler == SIG_IGN) return 0;
    if (sa.sa_handler == SIG_DFL &&
        (sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT))
        return 0;
    return 1;
}

static int signal_restarts(int sig) {
    struct sigaction sa;
    sigaction(sig, NULL, &sa);
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN && (sa.sa_flags & SA_RESTART);
}

enum { ONCE, RESTARTABLE };

/*
 * One call in simulated time. A signal that fell due comes with the reply
 * and is raised here; a call it interrupted without effect (the signal is
 * ignored or blocked) or with SA_RESTART (for the node's calls) is made
 * again, as the kernel would restart it.
 */
static int64_t sim_call(struct tz2p_request *q, struct tz2p_reply *p, int restartable) {
    const int ch = my_channel();
    if (ch < 0) return -ENOSYS;
    for (;;) {
        if (send_request(ch, q) != 0) _exit(127);
        receive_reply(ch, p);
        if (p->sig == 0) return p->result;
        const int sig = p->sig;
        const int acts = signal_acts(sig);
        raise(sig);
        if (p->result != -EINTR) return p->result;
        if (acts && !(restartable == RESTARTABLE && signal_restarts(sig))) return p->result;
        if (q->op == TZ2P_SLEEP && q->b == 0) q->a = p->a;
    }
}

static struct tz2p_request *request(struct tz2p_request *q, int op) {
    q->op = op;
    q->handle = 0;
    q->a = q->b = q->c = q->d = 0;
    q->len = 0;
    return q;
}

static long errno_result(int64_t r) {
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return (long)r;
}

static int is_node(int fd) {
    return registration >= 0 && fd >= 0 && fd < MAX_FDS && nodes[fd].used;
}

static int is_node_path(const char *path) {
    return registration >= 0 && path != NULL && strcmp(path, TZ2_NODE_PATH) == 0;
}

/* ---- the node ---------------------------------------------------------------- */

static int node_open(const char *path, int flags) {
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_OPEN)->b = flags & ~(O_CLOEXEC | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    q.len = (uint32_t)strlen(path);
    memcpy(q.data, path, q.len);
    const int64_t r = sim_call(&q, &p, RESTARTABLE);
    if (r < 0) return (int)errno_result(r);
    /* A descriptor of the program's own numbering stands for the file. */
    int fd = REAL(open)("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0 || fd >= MAX_FDS) {
        const int e = fd < 0 ? errno : EMFILE;
        if (fd >= 0) REAL(close)(fd);
        request(&q, TZ2P_CLOSE)->handle = (int32_t)r;
        sim_call(&q, &p, ONCE);
        errno = e;
        return -1;
    }
    pthread_mutex_lock(&nodes_lock);
    nodes[fd].used = 1;
    nodes[fd].handle = (int32_t)r;
    nodes[fd].flags = flags & (O_ACCMODE | O_NONBLOCK | O_APPEND | O_SYNC);
    nodes[fd].open_flags = nodes[fd].flags;
    pthread_mutex_unlock(&nodes_lock);
    return fd;
}

static int open_with_mode(int flags, va_list ap) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, int);
    return 0;
}

EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = open_with_mode(flags, ap);
    va_end(ap);
    if (is_node_path(path)) return node_open(path, flags);
    return REAL(open)(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = open_with_mode(flags, ap);
    va_end(ap);
    if (is_node_path(path)) return node_open(path, flags);
    return REAL(open64)(path, flags, mode);
}

EXPORT int openat(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = open_with_mode(flags, ap);
    va_end(ap);
    if (is_node_path(path)) return node_open(path, flags);
    return REAL(openat)(dir, path, flags, mode);
}

EXPORT int __open_2(const char *path, int flags) {
    if (is_node_path(path)) return node_open(path, flags);
    return REAL(open)(path, flags);
}

EXPORT int __open64_2(const char *path, int flags) {
    if (is_node_path(path)) return node_open(path, flags);
    return REAL(open64)(path, flags);
}

EXPORT int close(int fd) {
    if (!is_node(fd)) return REAL(close)(fd);
    struct tz2p_request q;
    struct tz2p_reply p;
    pthread_mutex_lock(&nodes_lock);
    request(&q, TZ2P_CLOSE)->handle = nodes[fd].handle;
    nodes[fd].used = 0;
    pthread_mutex_unlock(&nodes_lock);
    REAL(close)(fd);
    return (int)errno_result(sim_call(&q, &p, ONCE));
}

EXPORT ssize_t read(int fd, void *buf, size_t count) {
    if (!is_node(fd)) return REAL(read)(fd, buf, count);
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_READ)->handle = nodes[fd].handle;
    q.a = (int64_t)(count < TZ2P_DATA_MAX ? count : TZ2P_DATA_MAX);
    q.c = (nodes[fd].flags & ~nodes[fd].open_flags & O_NONBLOCK) != 0;
    const int64_t r = sim_call(&q, &p, RESTARTABLE);
    if (r > 0) memcpy(buf, p.data, (size_t)r < p.len ? (size_t)r : p.len);
    return errno_result(r);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
    if (!is_node(fd)) return REAL(write)(fd, buf, count);
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_WRITE)->handle = nodes[fd].handle;
    q.len = (uint32_t)(count < TZ2P_DATA_MAX ? count : TZ2P_DATA_MAX);
    memcpy(q.data, buf, q.len);
    return errno_result(sim_call(&q, &p, RESTARTABLE));
}

EXPORT int ioctl(int fd, unsigned long cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (!is_node(fd)) return REAL(ioctl)(fd, cmd, arg);
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_IOCTL)->handle = nodes[fd].handle;
    q.a = (int64_t)cmd;
    q.b = (int64_t)arg;
    return (int)errno_result(sim_call(&q, &p, RESTARTABLE));
}

EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    if (!is_node(fd)) return REAL(fcntl)(fd, cmd, arg);
    switch (cmd) {
        case F_GETFL:
            return nodes[fd].flags;
        case F_SETFL:
            /* O_NONBLOCK set after a blocking open: tz2sim ends a read that
             * would wait with EAGAIN. Taking it off a file opened with it is
             * refused rather than ignored. */
            if ((nodes[fd].open_flags & O_NONBLOCK) && !(arg & O_NONBLOCK)) {
                errno = EINVAL;
                return -1;
            }
            nodes[fd].flags = (nodes[fd].flags & O_ACCMODE) | (int)(arg & (O_NONBLOCK | O_APPEND | O_SYNC));
            return 0;
        default:
            return REAL(fcntl)(fd, cmd, arg);
    }
}

/* ---- time ---------------------------------------------------------------------- */

static int sim_clock(int which, struct timespec *ts) {
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_CLOCK)->a = which;
    const int64_t r = sim_call(&q, &p, ONCE);
    if (r < 0) return (int)errno_result(r);
    ts->tv_sec = (time_t)p.a;
    ts->tv_nsec = (long)p.b;
    return 0;
}

/* 0 realtime, 1 monotonic, -1 a clock the host keeps (CPU time). */
static int sim_clock_of(clockid_t id) {
    switch (id) {
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
            return 0;
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_BOOTTIME:
            return 1;
        default:
            return -1;
    }
}

EXPORT int clock_gettime(clockid_t id, struct timespec *ts) {
    const int c = sim_clock_of(id);
    if (registration < 0 || c < 0) return REAL(clock_gettime)(id, ts);
    return sim_clock(c, ts);
}

EXPORT int gettimeofday(struct timeval *tv, void *tz) {
    if (registration < 0) return REAL(gettimeofday)(tv, tz);
    struct timespec ts;
    if (sim_clock(0, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    if (tz != NULL) memset(tz, 0, 2 * sizeof(int));
    return 0;
}

EXPORT time_t time(time_t *t) {
    if (registration < 0) return REAL(time)(t);
    struct timespec ts;
    if (sim_clock(0, &ts) != 0) return (time_t)-1;
    if (t != NULL) *t = ts.tv_sec;
    return ts.tv_sec;
}

static int64_t ns_of(const struct timespec *ts) {
    return (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}
static struct timespec ts_of(int64_t ns) {
    struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return ts;
}

/* A sleep in simulated time: 0, or -EINTR with what was left. */
static int64_t sim_sleep(int64_t ns, int absolute, int clock, int64_t *left) {
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_SLEEP)->a = ns;
    q.b = absolute;
    q.c = clock;
    const int64_t r = sim_call(&q, &p, ONCE);
    if (left != NULL) *left = p.a;
    return r;
}

EXPORT int nanosleep(const struct timespec *req, struct timespec *rem) {
    if (registration < 0) return REAL(nanosleep)(req, rem);
    if (req == NULL || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t left = 0;
    const int64_t r = sim_sleep(ns_of(req), 0, 1, &left);
    if (r == -EINTR && rem != NULL) *rem = ts_of(left);
    return (int)errno_result(r);
}

EXPORT int clock_nanosleep(clockid_t id, int flags, const struct timespec *req,
                           struct timespec *rem) {
    const int c = sim_clock_of(id);
    if (registration < 0 || c < 0) return REAL(clock_nanosleep)(id, flags, req, rem);
    if (req == NULL || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) return EINVAL;
    int64_t left = 0;
    const int absolute = (flags & TIMER_ABSTIME) != 0;
    const int64_t r = sim_sleep(ns_of(req), absolute, c, &left);
    if (r == -EINTR && rem != NULL && !absolute) *rem = ts_of(left);
    return r < 0 ? (int)-r : 0;
}

EXPORT int usleep(useconds_t us) {
    if (registration < 0) return REAL(usleep)(us);
    return (int)errno_result(sim_sleep((int64_t)us * 1000, 0, 1, NULL));
}

EXPORT unsigned int sleep(unsigned int s) {
    if (registration < 0) return REAL(sleep)(s);
    int64_t left = 0;
    if (sim_sleep((int64_t)s * 1000000000LL, 0, 1, &left) == 0) return 0;
    return (unsigned)((left + 999999999LL) / 1000000000LL);
}

static int64_t tv_ns(const struct timeval *tv) {
    return (int64_t)tv->tv_sec * 1000000000LL + (int64_t)tv->tv_usec * 1000;
}
static struct timeval tv_of(int64_t ns) {
    /* A timer that is still running shows at least a microsecond. */
    const int64_t us = (ns + 999) / 1000;
    struct timeval tv = {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
    return tv;
}

static int sim_itimer(int set, int64_t value, int64_t interval, int64_t *old_value,
                      int64_t *old_interval) {
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_ITIMER)->b = set;
    q.c = value;
    q.d = interval;
    const int64_t r = sim_call(&q, &p, ONCE);
    if (old_value != NULL) *old_value = p.a;
    if (old_interval != NULL) *old_interval = p.b;
    return (int)errno_result(r);
}

/* ITIMER_REAL in simulated time; the CPU-time timers stay the host's. */
EXPORT int setitimer(__itimer_which_t which, const struct itimerval *nv, struct itimerval *ov) {
    if (registration < 0 || which != ITIMER_REAL) return REAL(setitimer)(which, nv, ov);
    if (nv == NULL || nv->it_value.tv_usec < 0 || nv->it_value.tv_usec >= 1000000 ||
        nv->it_interval.tv_usec < 0 || nv->it_interval.tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    int64_t v = 0, i = 0;
    if (sim_itimer(1, tv_ns(&nv->it_value), tv_ns(&nv->it_interval), &v, &i) != 0) return -1;
    if (ov != NULL) {
        ov->it_value = tv_of(v);
        ov->it_interval = tv_of(i);
    }
    return 0;
}

EXPORT int getitimer(__itimer_which_t which, struct itimerval *cv) {
    if (registration < 0 || which != ITIMER_REAL) return REAL(getitimer)(which, cv);
    int64_t v = 0, i = 0;
    if (sim_itimer(0, 0, 0, &v, &i) != 0) return -1;
    cv->it_value = tv_of(v);
    cv->it_interval = tv_of(i);
    return 0;
}

EXPORT unsigned int alarm(unsigned int s) {
    if (registration < 0) return REAL(alarm)(s);
    int64_t v = 0;
    sim_itimer(1, (int64_t)s * 1000000000LL, 0, &v, NULL);
    /* As the kernel rounds: a pending alarm shows at least a second. */
    return v == 0 ? 0 : (unsigned)((v + 500000000LL) / 1000000000LL > 0 ? (v + 500000000LL) / 1000000000LL : 1);
}

/* POSIX timers that send a signal run in simulated time; others (a thread
 * for each expiry) are the host's. */
#define TIMER_TAG 0x7a320000L

static int sim_timer_id(timer_t t) {
    const long v = (long)(intptr_t)t;
    if ((v & ~0xFFFFL) != TIMER_TAG) return -1;
    const int i = (int)(v & 0xFFFF);
    return i < MAX_TIMERS && timers[i].used ? i : -1;
}

static int64_t timer_request(int id, int op, int64_t b, int64_t c, int64_t d, int64_t *old_v,
                             int64_t *old_i) {
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_TIMER)->handle = id;
    q.a = op;
    q.b = b;
    q.c = c;
    q.d = d;
    const int64_t r = sim_call(&q, &p, ONCE);
    if (old_v != NULL) *old_v = p.a;
    if (old_i != NULL) *old_i = p.b;
    return r;
}

EXPORT int timer_create(clockid_t id, struct sigevent *sev, timer_t *out) {
    const int c = sim_clock_of(id);
    if (registration < 0 || c < 0 || (sev != NULL && sev->sigev_notify != SIGEV_SIGNAL))
        return REAL(timer_create)(id, sev, out);
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    int i = 0;
    while (i < MAX_TIMERS && timers[i].used) ++i;
    if (i == MAX_TIMERS) {
        pthread_mutex_unlock(&lock);
        errno = EAGAIN;
        return -1;
    }
    timers[i].used = 1;
    timers[i].sig = sev != NULL ? sev->sigev_signo : SIGALRM;
    pthread_mutex_unlock(&lock);
    timer_request(i, 3, timers[i].sig, c, 0, NULL, NULL);
    *out = (timer_t)(intptr_t)(TIMER_TAG | i);
    return 0;
}

EXPORT int timer_settime(timer_t t, int flags, const struct itimerspec *nv,
                         struct itimerspec *ov) {
    const int i = sim_timer_id(t);
    if (i < 0) return REAL(timer_settime)(t, flags, nv, ov);
    int64_t v = 0, iv = 0;
    const int64_t r = timer_request(i, 0, ns_of(&nv->it_value), ns_of(&nv->it_interval),
                                    (flags & TIMER_ABSTIME) != 0, &v, &iv);
    if (r < 0) return (int)errno_result(r);
    if (ov != NULL) {
        ov->it_value = ts_of(v);
        ov->it_interval = ts_of(iv);
    }
    return 0;
}

EXPORT int timer_gettime(timer_t t, struct itimerspec *cv) {
    const int i = sim_timer_id(t);
    if (i < 0) return REAL(timer_gettime)(t, cv);
    int64_t v = 0, iv = 0;
    const int64_t r = timer_request(i, 1, 0, 0, 0, &v, &iv);
    cv->it_value = ts_of(v);
    cv->it_interval = ts_of(iv);
    return (int)errno_result(r);
}

EXPORT int timer_delete(timer_t t) {
    const int i = sim_timer_id(t);
    if (i < 0) return REAL(timer_delete)(t);
    timer_request(i, 2, 0, 0, 0, NULL, NULL);
    timers[i].used = 0;
    return 0;
}

/* ---- poll and select -------------------------------------------------------------- */

/*
 * The node has no poll of its own: the terminal's kernel then reports it
 * ready for reading and writing at once. Other descriptors are polled on the
 * host; a timeout passes in simulated time, and while it runs a descriptor
 * that becomes ready on the host ends the wait.
 */
static int sim_poll(struct pollfd *fds, nfds_t n, int64_t timeout_ns, const sigset_t *mask) {
    int ready = 0, any_host = 0;
    struct pollfd host[n > 0 ? n : 1];
    for (nfds_t i = 0; i < n; ++i) {
        host[i] = fds[i];
        if (is_node(fds[i].fd)) {
            host[i].fd = -1;
        } else if (fds[i].fd >= 0) {
            any_host = 1;
        }
    }
    int r = REAL(poll)(host, n, 0);
    if (r < 0) return -1;
    for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = host[i].revents;
        if (is_node(fds[i].fd))
            fds[i].revents = fds[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
        if (fds[i].revents != 0) ++ready;
    }
    if (ready > 0 || timeout_ns == 0) return ready;

    sigset_t old;
    if (mask != NULL) pthread_sigmask(SIG_SETMASK, mask, &old);
    struct tz2p_request q;
    struct tz2p_reply p;
    request(&q, TZ2P_WAIT)->a = timeout_ns;
    int64_t res;
    const int ch = my_channel();
    if (!any_host) {
        res = sim_call(&q, &p, ONCE);
    } else {
        /* Wait for tz2sim's answer and the host's descriptors together. */
        if (send_request(ch, &q) != 0) _exit(127);
        struct pollfd both[n + 1];
        memcpy(both, host, n * sizeof *host);
        both[n].fd = ch;
        both[n].events = POLLIN;
        both[n].revents = 0;
        for (;;) {
            const int k = REAL(poll)(both, n + 1, -1);
            if (k < 0 && errno == EINTR) continue;
            if (k > 0 && both[n].revents == 0) {
                request(&q, TZ2P_CANCEL);
                send_request(ch, &q);
            }
            break;
        }
        receive_reply(ch, &p);
        res = p.result;
        if (p.sig != 0) raise(p.sig);
        if (res == 1) {
            if (mask != NULL) pthread_sigmask(SIG_SETMASK, &old, NULL);
            return sim_poll(fds, n, 0, NULL);
        }
    }
    if (mask != NULL) pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (res == -EINTR) {
        errno = EINTR;
        return -1;
    }
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    return 0;
}

EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout) {
    if (registration < 0) return REAL(poll)(fds, n, timeout);
    return sim_poll(fds, n, timeout < 0 ? -1 : (int64_t)timeout * 1000000, NULL);
}

EXPORT int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask) {
    if (registration < 0) return REAL(ppoll)(fds, n, t, mask);
    return sim_poll(fds, n, t == NULL ? -1 : ns_of(t), mask);
}

static int sim_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, int64_t timeout_ns,
                      const sigset_t *mask) {
    if (nfds < 0 || nfds > FD_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd fds[nfds > 0 ? nfds : 1];
    nfds_t n = 0;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (rd != NULL && FD_ISSET(fd, rd)) ev |= POLLIN;
        if (wr != NULL && FD_ISSET(fd, wr)) ev |= POLLOUT;
        if (ex != NULL && FD_ISSET(fd, ex)) ev |= POLLPRI;
        if (ev == 0) continue;
        fds[n].fd = fd;
        fds[n].events = ev;
        fds[n].revents = 0;
        ++n;
    }
    const int r = sim_poll(fds, n, timeout_ns, mask);
    if (r < 0) return -1;
    if (rd != NULL) FD_ZERO(rd);
    if (wr != NULL) FD_ZERO(wr);
    if (ex != NULL) FD_ZERO(ex);
    int count = 0;
    for (nfds_t i = 0; i < n; ++i) {
        const short re = fds[i].revents;
        if (re & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (rd != NULL && (re & (POLLIN | POLLHUP | POLLERR)) && (fds[i].events & POLLIN)) {
            FD_SET(fds[i].fd, rd);
            ++count;
        }
        if (wr != NULL && (re & (POLLOUT | POLLERR)) && (fds[i].events & POLLOUT)) {
            FD_SET(fds[i].fd, wr);
            ++count;
        }
        if (ex != NULL && (re & POLLPRI)) {
            FD_SET(fds[i].fd, ex);
            ++count;
        }
    }
    return count;
}

EXPORT int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv) {
    if (registration < 0) return REAL(select)(nfds, rd, wr, ex, tv);
    const int r = sim_select(nfds, rd, wr, ex, tv == NULL ? -1 : tv_ns(tv), NULL);
    /* Linux leaves the time not slept; a wait that ended early is rare here. */
    if (r == 0 && tv != NULL) tv->tv_sec = tv->tv_usec = 0;
    return r;
}

EXPORT int pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const struct timespec *t,
                   const sigset_t *mask) {
    if (registration < 0) return REAL(pselect)(nfds, rd, wr, ex, t, mask);
    return sim_select(nfds, rd, wr, ex, t == NULL ? -1 : ns_of(t), mask);
}

/* ---- threads ------------------------------------------------------------------- */

/*
 * A thread the program starts is known to tz2sim before pthread_create
 * returns, so simulated time does not run on while it starts: until its
 * first call it is waited for while it runs, not while it sleeps on the
 * host (a thread that never makes a call needs nothing).
 */
struct thread_start {
    void *(*fn)(void *);
    void *arg;
    int channel;
};

static void *thread_begins(void *p) {
    struct thread_start s = *(struct thread_start *)p;
    free(p);
    adopt_channel(s.channel);
    struct tz2p_request q;
    request(&q, TZ2P_STARTED)->a = (int64_t)syscall(SYS_gettid);
    send_request(s.channel, &q);
    return s.fn(s.arg);
}

EXPORT int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    if (registration < 0) return REAL(pthread_create)(t, attr, fn, arg);
    struct thread_start *s = malloc(sizeof *s);
    const int ch = s != NULL ? new_channel(0) : -1;
    if (ch < 0) {
        free(s);
        return REAL(pthread_create)(t, attr, fn, arg);
    }
    s->fn = fn;
    s->arg = arg;
    s->channel = ch;
    const int r = REAL(pthread_create)(t, attr, thread_begins, s);
    if (r != 0) {
        REAL(close)(ch); /* tz2sim sees the channel end with the thread unborn */
        free(s);
    }
    return r;
}
