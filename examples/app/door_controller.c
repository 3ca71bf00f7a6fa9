/*
 * door_controller: a small door controller for the terminal, written only
 * against <tz2/tz2_keypad.h> and POSIX. It runs unchanged on the terminal
 * (on /dev/tzkeypad) and on a PC against the virtual terminal's bridge
 * (tz2sim serve --mount DIR, then --node DIR/tzkeypad).
 *
 *   - a PIN keyed on the keypad and ended with "#" opens the door ("*"
 *     clears the entry; an entry left unfinished for the PIN timeout is
 *     dropped);
 *   - a 26-bit card from the list opens the door and is forwarded to the
 *     door controller on the Wiegand output;
 *   - the door relay (output R) stays on for the opening time;
 *   - an intercom call rings the bell.
 *
 * The node has no poll: one blocking read at a time, and an interval timer
 * (SIGALRM, installed without SA_RESTART) ends a read with EINTR while a
 * deadline is pending.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <tz2/tz2_keypad.h>

#define MAX_CARDS 16
#define MAX_PIN 8

struct card {
    unsigned facility;
    unsigned long number;
};

struct config {
    const char *node;
    const char *pin;
    struct card cards[MAX_CARDS];
    int ncards;
    long open_ms;
    long pin_timeout_ms;
};

static volatile sig_atomic_t quit_requested;

static void on_alarm(int sig) { (void)sig; }
static void on_quit(int sig) {
    (void)sig;
    quit_requested = 1;
}

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Ticks every 50 ms while something waits for its time, none otherwise. */
static void set_ticking(int on) {
    struct itimerval t;
    memset(&t, 0, sizeof t);
    if (on) {
        t.it_value.tv_usec = 50000;
        t.it_interval.tv_usec = 50000;
    }
    setitimer(ITIMER_REAL, &t, NULL);
}

static int send_commands(int fd, const char *cmds) {
    const size_t n = strlen(cmds);
    const ssize_t r = write(fd, cmds, n);
    if (r != (ssize_t)n) {
        perror("door_controller: write");
        return -1;
    }
    return 0;
}

static void usage(void) {
    fprintf(stderr,
            "usage: door_controller [--node PATH] [--pin DIGITS] [--card FACILITY:NUMBER]...\n"
            "                       [--open-ms N] [--pin-timeout-ms N]\n"
            "  --node PATH        the device node (default " TZ2_NODE_PATH ")\n"
            "  --pin DIGITS       the PIN that opens the door (default 1234)\n"
            "  --card F:N         an H10301 card that opens the door (up to %d)\n"
            "  --open-ms N        how long the door relay stays on (default 3000)\n"
            "  --pin-timeout-ms N how long a PIN entry may pause (default 5000)\n",
            MAX_CARDS);
}

static int parse_args(int argc, char **argv, struct config *c) {
    int i;
    c->node = TZ2_NODE_PATH;
    c->pin = "1234";
    c->ncards = 0;
    c->open_ms = 3000;
    c->pin_timeout_ms = 5000;
    /* Options come in pairs: the name, then its value. */
    for (i = 1; i < argc; i += 2) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (v == NULL) return -1;
        if (strcmp(a, "--node") == 0) {
            c->node = v;
        } else if (strcmp(a, "--pin") == 0) {
            if (strlen(v) == 0 || strlen(v) > MAX_PIN || strspn(v, "0123456789") != strlen(v))
                return -1;
            c->pin = v;
        } else if (strcmp(a, "--card") == 0) {
            unsigned f;
            unsigned long n;
            char end;
            if (c->ncards == MAX_CARDS || sscanf(v, "%u:%lu%c", &f, &n, &end) != 2) return -1;
            c->cards[c->ncards].facility = f;
            c->cards[c->ncards].number = n;
            ++c->ncards;
        } else if (strcmp(a, "--open-ms") == 0) {
            c->open_ms = strtol(v, NULL, 10);
            if (c->open_ms <= 0) return -1;
        } else if (strcmp(a, "--pin-timeout-ms") == 0) {
            c->pin_timeout_ms = strtol(v, NULL, 10);
            if (c->pin_timeout_ms <= 0) return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

static int card_allowed(const struct config *c, unsigned facility, unsigned long number) {
    int i;
    for (i = 0; i < c->ncards; ++i)
        if (c->cards[i].facility == facility && c->cards[i].number == number) return 1;
    return 0;
}

int main(int argc, char **argv) {
    struct config cfg;
    struct sigaction sa;
    char pin[MAX_PIN + 1];
    size_t pin_len = 0;
    char frame[TZ2_FRAME_MAX_TEXT];
    size_t frame_len = 0;
    int in_frame = 0;
    long pin_deadline = 0, door_deadline = 0;
    int fd;

    if (parse_args(argc, argv, &cfg) != 0) {
        usage();
        return 2;
    }
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm; /* no SA_RESTART: a tick ends the read */
    sigaction(SIGALRM, &sa, NULL);
    sa.sa_handler = on_quit;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    fd = open(cfg.node, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "door_controller: %s: %s\n", cfg.node, strerror(errno));
        return 1;
    }
    /* Wiegand output first: its lines become the timer outputs before any
     * card can be forwarded; then Wiegand input, door relay off. */
    {
        const char setup[] = {TZ2_CMD_WIEGAND_OUT_ON, TZ2_CMD_WIEGAND_IN_ON, TZ2_CMD_GPG0_LOW, 0};
        if (send_commands(fd, setup) != 0) return 1;
    }
    printf("door_controller: ready on %s\n", cfg.node);
    fflush(stdout);

    while (!quit_requested) {
        char buf[TZ2_FRAME_MAX_TEXT + 8];
        ssize_t n, i;
        const long now = now_ms();

        if (pin_deadline != 0 && now >= pin_deadline) {
            printf("door_controller: PIN entry timed out\n");
            pin_len = 0;
            pin_deadline = 0;
        }
        if (door_deadline != 0 && now >= door_deadline) {
            const char close_door[] = {TZ2_CMD_GPG0_LOW, 0};
            if (send_commands(fd, close_door) != 0) break;
            printf("door_controller: door closed\n");
            door_deadline = 0;
        }
        set_ticking(pin_deadline != 0 || door_deadline != 0);
        fflush(stdout);

        n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("door_controller: read");
            break;
        }
        if (in_frame || (n > 0 && buf[0] == TZ2_FRAME_START)) {
            /* Frame text, in one piece or several; it is whole at "]". The
             * byte 0 that ends it on the node comes in a read of its own. */
            if (n == 1 && buf[0] == TZ2_FRAME_END_BYTE) continue;
            if (frame_len + (size_t)n > sizeof frame) frame_len = 0;
            memcpy(frame + frame_len, buf, (size_t)n);
            frame_len += (size_t)n;
            in_frame = frame[frame_len - 1] != TZ2_FRAME_END;
            if (!in_frame) {
                unsigned facility;
                unsigned long number;
                if (tz2_h10301_decode(frame, (unsigned)frame_len, &facility, &number) &&
                    card_allowed(&cfg, facility, number)) {
                    /* Forward the card: its bits are themselves the command. */
                    char cmds[TZ2_FRAME_MAX_TEXT + 2];
                    cmds[0] = TZ2_CMD_GPG0_HIGH;
                    memcpy(cmds + 1, frame + 1, frame_len - 2);
                    cmds[frame_len - 1] = 0;
                    if (send_commands(fd, cmds) != 0) break;
                    door_deadline = now_ms() + cfg.open_ms;
                    printf("door_controller: card %u:%lu, door open\n", facility, number);
                } else {
                    printf("door_controller: card refused (%d bits)\n",
                           tz2_frame_bit_count(frame, (unsigned)frame_len));
                }
                frame_len = 0;
            }
            continue;
        }
        for (i = 0; i < n; ++i) {
            const char ev = buf[i];
            if (ev >= '0' && ev <= '9') {
                if (pin_len < MAX_PIN) pin[pin_len++] = ev;
                pin_deadline = now_ms() + cfg.pin_timeout_ms;
            } else if (ev == '*') {
                pin_len = 0;
                pin_deadline = 0;
            } else if (ev == '#') {
                pin[pin_len] = 0;
                if (strcmp(pin, cfg.pin) == 0) {
                    const char open_door[] = {TZ2_CMD_GPG0_HIGH, 0};
                    if (send_commands(fd, open_door) != 0) return 1;
                    door_deadline = now_ms() + cfg.open_ms;
                    printf("door_controller: PIN good, door open\n");
                } else {
                    printf("door_controller: wrong PIN\n");
                }
                pin_len = 0;
                pin_deadline = 0;
            } else if (ev == TZ2_EV_INTERCOM) {
                const char bell[] = {TZ2_CMD_BELL, 0};
                if (send_commands(fd, bell) != 0) return 1;
                printf("door_controller: intercom call, bell\n");
            } else if (ev == TZ2_EV_TAMPER) {
                printf("door_controller: tamper!\n");
            }
        }
    }
    set_ticking(0);
    {
        const char close_door[] = {TZ2_CMD_GPG0_LOW, 0};
        (void)send_commands(fd, close_door);
    }
    close(fd);
    printf("door_controller: stopped\n");
    return 0;
}
