/*
 * A program for the `program` statement's tests: each mode uses some of
 * what the preload library takes over and prints what it saw, with the
 * simulated time in microseconds.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <tz2/tz2_keypad.h>

static long long now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void say(const char *what) {
    printf("%lld %s\n", now_us(), what);
    fflush(stdout);
}

static volatile sig_atomic_t alarms, usr1s;
static void on_alarm(int s) {
    (void)s;
    ++alarms;
}
static void on_usr1(int s) {
    (void)s;
    ++usr1s;
}

static int node;

static void *reader(void *arg) {
    char buf[64];
    (void)arg;
    const ssize_t n = read(node, buf, sizeof buf);
    printf("%lld thread read %zd %.*s\n", now_us(), n, n > 0 ? (int)n : 0, buf);
    fflush(stdout);
    return NULL;
}

static int families(void) {
    char text[128];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);

    /* A loop on the clock ends: each read costs simulated time. */
    const long long start = now_us();
    long loops = 0;
    while (now_us() - start < 10000) ++loops;
    snprintf(text, sizeof text, "clock loop %ld reads", loops);
    say(text);

    struct timeval tv;
    gettimeofday(&tv, NULL);
    snprintf(text, sizeof text, "realtime %ld time %ld", (long)tv.tv_sec, (long)time(NULL));
    say(text);

    struct timespec d = {0, 100000000};
    nanosleep(&d, NULL);
    say("nanosleep 100ms");
    usleep(50000);
    say("usleep 50ms");
    sleep(1);
    say("sleep 1s");
    struct timespec abs;
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, NULL);
    say("clock_nanosleep to +1s");

    /* An interval timer interrupts a sleep with EINTR and what is left. */
    struct itimerval it = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &it, NULL);
    struct timespec left = {0, 0};
    d.tv_sec = 1;
    d.tv_nsec = 0;
    const int r = nanosleep(&d, &left);
    snprintf(text, sizeof text, "nanosleep 1s = %d %s, %ld ms left", r, r ? strerror(errno) : "",
             left.tv_nsec / 1000000 + left.tv_sec * 1000);
    say(text);
    struct itimerval cur;
    getitimer(ITIMER_REAL, &cur);
    snprintf(text, sizeof text, "getitimer interval %ld us", (long)cur.it_interval.tv_usec);
    say(text);
    while (alarms < 3) usleep(1000000);
    memset(&it, 0, sizeof it);
    setitimer(ITIMER_REAL, &it, NULL);
    snprintf(text, sizeof text, "alarms %d", (int)alarms);
    say(text);

    /* A POSIX timer's signal. */
    timer_t timer;
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGUSR1;
    timer_create(CLOCK_MONOTONIC, &sev, &timer);
    struct itimerspec ts = {{0, 0}, {0, 200000000}};
    timer_settime(timer, 0, &ts, NULL);
    d.tv_sec = 5;
    nanosleep(&d, NULL);
    snprintf(text, sizeof text, "timer signal %d", (int)usr1s);
    say(text);
    timer_delete(timer);

    /* poll, ppoll, select and pselect: their timeouts are simulated time. */
    snprintf(text, sizeof text, "poll nothing 300ms = %d", poll(NULL, 0, 300));
    say(text);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    struct timeval st = {0, 100000};
    snprintf(text, sizeof text, "select on a pipe 100ms = %d", select(fds[0] + 1, &rd, NULL, NULL, &st));
    say(text);
    struct timespec pt = {0, 100000000};
    FD_SET(fds[0], &rd);
    snprintf(text, sizeof text, "pselect 100ms = %d", pselect(fds[0] + 1, &rd, NULL, NULL, &pt, NULL));
    say(text);
    struct pollfd pf = {fds[0], POLLIN, 0};
    snprintf(text, sizeof text, "ppoll 100ms = %d", ppoll(&pf, 1, &pt, NULL));
    say(text);
    /* A descriptor that is ready on the host ends a wait at once. */
    if (write(fds[1], "x", 1) != 1) return 1;
    snprintf(text, sizeof text, "poll a ready pipe = %d", poll(&pf, 1, 5000));
    say(text);

    /* The node. */
    node = open(TZ2_NODE_PATH, O_RDWR);
    snprintf(text, sizeof text, "open node %s, flags %o", node >= 0 ? "ok" : strerror(errno),
             (unsigned)fcntl(node, F_GETFL) & (O_ACCMODE | O_NONBLOCK));
    say(text);
    pf.fd = node;
    pf.events = POLLIN | POLLOUT;
    const int polled = poll(&pf, 1, 1000);
    snprintf(text, sizeof text, "poll node = %d revents %x", polled, pf.revents);
    say(text);
    snprintf(text, sizeof text, "ioctl = %d", ioctl(node, TZ2_IOCTL_WIEGAND_TIMING, (10000UL << 16) | 40));
    say(text);
    /* A thread blocked in read does not hold a write of another back. */
    pthread_t th;
    pthread_create(&th, NULL, reader, NULL);
    usleep(10000);
    snprintf(text, sizeof text, "write while the thread reads = %zd", write(node, "R", 1));
    say(text);
    pthread_join(th, NULL);
    /* Made non-blocking after the open: a read with nothing to read. */
    fcntl(node, F_SETFL, fcntl(node, F_GETFL) | O_NONBLOCK);
    char none[16];
    const ssize_t nb = read(node, none, sizeof none);
    snprintf(text, sizeof text, "non-blocking read = %zd %s, flags %o", nb, nb < 0 ? strerror(errno) : "",
             (unsigned)fcntl(node, F_GETFL) & (O_ACCMODE | O_NONBLOCK));
    say(text);
    fcntl(node, F_SETFL, fcntl(node, F_GETFL) & ~O_NONBLOCK);
    /* alarm ends a blocked read of the node with EINTR. */
    alarms = 0;
    alarm(1);
    char buf[16];
    const ssize_t n = read(node, buf, sizeof buf);
    snprintf(text, sizeof text, "read = %zd %s, alarms %d", n, n < 0 ? strerror(errno) : "", (int)alarms);
    say(text);
    close(node);
    say("done");
    return 3;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "families") == 0) return families();
    if (strcmp(mode, "exit") == 0) return argc > 2 ? atoi(argv[2]) : 0;
    if (strcmp(mode, "open") == 0) return open(TZ2_NODE_PATH, O_RDWR) < 0 ? errno : 0;
    if (strcmp(mode, "env") == 0) {
        char cwd[512];
        printf("%s %s\n", getenv("PROBE") ? getenv("PROBE") : "-", getcwd(cwd, sizeof cwd) ? cwd : "?");
        return 0;
    }
    if (strcmp(mode, "alarm") == 0) {
        /* No handler: SIGALRM ends the program where it waits. */
        node = open(TZ2_NODE_PATH, O_RDWR);
        alarm(2);
        char buf[16];
        for (;;) (void)!read(node, buf, sizeof buf);
    }
    if (strcmp(mode, "forever") == 0) {
        if (argc > 2) signal(SIGTERM, SIG_IGN);
        for (;;) sleep(10);
    }
    if (strcmp(mode, "stuck") == 0) {
        /* A host call the virtual terminal does not know: a pipe nobody writes. */
        int fds[2];
        char c;
        if (pipe(fds) != 0) return 1;
        say("reading a pipe");
        return (int)read(fds[0], &c, 1);
    }
    fprintf(stderr, "probe: unknown mode '%s'\n", mode);
    return 2;
}
