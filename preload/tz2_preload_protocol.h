/*
 * The messages between a program's preload library and tz2sim. Each thread
 * of the program that makes a call tz2sim carries out has a channel of its
 * own (a SOCK_SEQPACKET socket): one request, then the thread blocks until
 * its one reply. A thread's channel is handed to tz2sim over the
 * registration socket named by TZ2SIM_SOCKET, with the thread's id.
 */
#ifndef TZ2_PRELOAD_PROTOCOL_H
#define TZ2_PRELOAD_PROTOCOL_H

#include <stdint.h>

#define TZ2P_ENV_SOCKET "TZ2SIM_SOCKET"
#define TZ2P_DATA_MAX 4096

enum tz2p_op {
    TZ2P_OPEN = 1,  /* b: open flags; data: the path */
    TZ2P_CLOSE,     /* handle */
    TZ2P_READ,      /* handle, a: count; c: 1 to end with EAGAIN where it would wait */
    TZ2P_WRITE,     /* handle, data */
    TZ2P_IOCTL,     /* handle, a: command, b: argument */
    TZ2P_CLOCK,     /* a: 0 realtime, 1 monotonic; reply a: seconds, b: nanoseconds */
    TZ2P_SLEEP,     /* a: ns (or absolute ns of clock c when b is 1); reply a: ns left */
    TZ2P_WAIT,      /* a poll's timeout: a ns, -1 for ever; reply 0 timed out, 1 cancelled */
    TZ2P_CANCEL,    /* ends a pending TZ2P_WAIT (no reply of its own) */
    TZ2P_ITIMER,    /* b: 1 set; c: value ns, d: interval ns; reply a, b: the old ones */
    TZ2P_TIMER,     /* handle: timer; a: 0 set, 1 get, 2 delete, 3 create (b: signal);
                       set: b value ns, c interval ns, d 1 when b is absolute */
    TZ2P_STARTED    /* a new thread's first message: a: its thread id (no reply) */
};

struct tz2p_request {
    int32_t op;
    int32_t handle;
    int64_t a, b, c, d;
    uint32_t len;
    char data[TZ2P_DATA_MAX];
};

struct tz2p_reply {
    int64_t result; /* >= 0, or a negative errno */
    int64_t a, b;
    int32_t sig; /* a signal that fell due: the library raises it before returning */
    uint32_t len;
    char data[TZ2P_DATA_MAX];
};

/* A thread's channel, handed over when it is made: by the thread itself at
 * its first call, or by pthread_create for the thread it starts (tid 0: the
 * thread says it with TZ2P_STARTED). */
struct tz2p_hello {
    int32_t tid;
};

/* CLOCK_REALTIME in simulated time: this instant plus the time since power-on. */
#define TZ2P_REALTIME_EPOCH 1798761600LL /* 2027-01-01 00:00:00 UTC */

#endif
