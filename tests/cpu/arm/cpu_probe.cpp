/* Small pieces of module code for the emulated CPU's tests, built with the
 * terminal object's flags (APCS, ARMv4T, ARM state, no PIC) and linked by our
 * insmod like the module. */

#include "platform/task_layout.h"

extern "C" {

__attribute__((section(".modinfo"), used)) static const char kernel_version_tag[] =
    "kernel_version=2.4.18-rmk7-pxa1";


extern volatile unsigned long jiffies;
int request_irq(unsigned int irq, void (*handler)(int, void *, void *), unsigned long flags,
                const char *name, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void schedule(void);
void wake_up_process(void *task);
int kill_proc(int pid, int sig, int priv);
int printk(const char *fmt, ...);

#define REG(a) (*(volatile unsigned int *)(a))

struct task {
    volatile long state;
    unsigned long flags;
    int sigpending;
    unsigned long addr_limit;
};

static inline struct task *current_task(void) {
    unsigned long sp;
    __asm__("mov %0, sp" : "=r"(sp));
    return (struct task *)(sp & ~8191UL);
}

/* ---- registers ---- */

unsigned int probe_write_read(unsigned long addr, unsigned int value) {
    REG(addr) = value;
    return REG(addr);
}

/* ---- traps that return ---- */

int probe_kill(int pid, int sig) { return kill_proc(pid, sig, 1); }

static int dev_cookie;
volatile int irq_hits;
volatile int irq_last;
volatile unsigned int seen_counter;
volatile unsigned int probe_counter;

/* ---- tasklets ---- */

struct tasklet {
    struct tasklet *next;
    unsigned long state;
    int count;
    void (*func)(unsigned long);
    unsigned long data;
};
void __tasklet_schedule(struct tasklet *t);
void tasklet_kill(struct tasklet *t);

volatile int schedule_tasklet; /* set: the handler schedules probe_tasklet */
volatile unsigned int tasklet_runs, tasklet_seen_counter, tasklet_data, tasklet_cpsr;

static void probe_tasklet_fn(unsigned long data) {
    unsigned long cpsr;
    __asm__ __volatile__("mrs %0, cpsr" : "=r"(cpsr));
    tasklet_runs = tasklet_runs + 1;
    tasklet_data = data;
    tasklet_seen_counter = probe_counter;
    tasklet_cpsr = cpsr;
}

struct tasklet probe_tasklet = {0, 0, 0, probe_tasklet_fn, 7};

void probe_tasklet_count(int count) { probe_tasklet.count = count; }
void probe_tasklet_kill(void) { tasklet_kill(&probe_tasklet); }

static void probe_handler(int irq, void *dev_id, void *) {
    if (dev_id == &dev_cookie) {
        irq_hits = irq_hits + 1;
        irq_last = irq;
        seen_counter = probe_counter;
        if (schedule_tasklet && (probe_tasklet.state & 1) == 0) {
            probe_tasklet.state |= 1;
            __tasklet_schedule(&probe_tasklet);
        }
    }
}

int probe_request(unsigned int irq) {
    return request_irq(irq, probe_handler, 0, "probe", &dev_cookie);
}
void probe_free(unsigned int irq) { free_irq(irq, &dev_cookie); }

int probe_printk(int a, unsigned int b, const char *s) {
    return printk("<6>probe: %d %04x %s %c%%\n", a, b, s, 'z');
}

/* A call with more arguments than registers: the fifth and sixth on the stack. */
int probe_six(int a, int b, int c, int d, int e, int f) {
    return printk("%d %d %d %d %d %d\n", a, b, c, d, e, f);
}

unsigned long probe_jiffies(void) { return jiffies; }

/* ---- sleeping and waking ---- */

struct task *volatile sleeper;

unsigned long probe_current(void) { return (unsigned long)current_task(); }

int probe_sleep(int n) {
    /* Values live in callee-saved registers across the sleep. */
    int acc = n * 3;
    int k = n + 7;
    sleeper = current_task();
    sleeper->state = 1; /* TASK_INTERRUPTIBLE */
    schedule();
    return acc + k + (int)current_task()->state;
}

int probe_wake(void) {
    struct task *t = sleeper;
    if (t == 0) return -1;
    wake_up_process(t);
    return 0;
}

/* ---- interrupts at instruction boundaries ---- */

/* Counts to n in memory, five instructions an iteration after one to set up. */
void probe_spin(unsigned int n);
/* Counts `masked` iterations with the I bit set, then `open` ones with it clear. */
void probe_masked_spin(unsigned int masked, unsigned int open);

__asm__(
    ".text\n"
    ".global probe_spin\n"
    "probe_spin:\n"
    "    ldr r2, =probe_counter\n"
    "1:  ldr r3, [r2]\n"
    "    add r3, r3, #1\n"
    "    str r3, [r2]\n"
    "    subs r0, r0, #1\n"
    "    bne 1b\n"
    "    mov pc, lr\n"
    ".ltorg\n"
    ".global probe_masked_spin\n"
    "probe_masked_spin:\n"
    "    ldr r2, =probe_counter\n"
    "    mrs r12, cpsr\n"
    "    orr r3, r12, #0x80\n"
    "    msr cpsr_c, r3\n"
    "1:  ldr r3, [r2]\n"
    "    add r3, r3, #1\n"
    "    str r3, [r2]\n"
    "    subs r0, r0, #1\n"
    "    bne 1b\n"
    "    msr cpsr_c, r12\n"
    "2:  ldr r3, [r2]\n"
    "    add r3, r3, #1\n"
    "    str r3, [r2]\n"
    "    subs r1, r1, #1\n"
    "    bne 2b\n"
    "    mov pc, lr\n"
    ".ltorg\n"
    /* The CPSR the call started with; and the same, returning with the I bit set. */
    ".global probe_cpsr\n"
    "probe_cpsr:\n"
    "    mrs r0, cpsr\n"
    "    mov pc, lr\n"
    ".global probe_return_masked\n"
    "probe_return_masked:\n"
    "    mrs r0, cpsr\n"
    "    orr r1, r0, #0x80\n"
    "    msr cpsr_c, r1\n"
    "    mov pc, lr\n");

/* ---- for the benchmarks: n kernel calls in a row ---- */

int probe_trap_loop(int n) {
    int r = 0;
    while (n-- > 0) r += kill_proc(0x7fffffff, 0, 0);
    return r;
}

void probe_yield_loop(int n) {
    while (n-- > 0) schedule();
}

/* ---- more exports ---- */

int set_external_irq(int irq, int trigger, int pullup);
void udelay(unsigned long usecs);
unsigned long __arch_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __arch_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __memzero(void *ptr, unsigned long n);
char *strncpy(char *dest, const char *src, __SIZE_TYPE__ n);
void a025dl02_write(unsigned char first, unsigned char second);

int probe_external(int irq, int trigger) { return set_external_irq(irq, trigger, 0); }
void probe_udelay(unsigned long us) { udelay(us); }
void probe_lcd(unsigned int first, unsigned int second) {
    a025dl02_write((unsigned char)first, (unsigned char)second);
}

char probe_name[8];
void probe_strncpy(void) { strncpy(probe_name, "tz2", sizeof probe_name); }

/* Names the calling task and sets its blocked mask where the module's build
 * puts comm and blocked (the object's statement of the task layout, not the
 * CPU's). */
struct named_task {
    char head[TZ2_TASK_COMM_OFFSET];
    char comm[16];
    char middle[TZ2_TASK_BLOCKED_OFFSET - TZ2_TASK_COMM_OFFSET - 16];
    unsigned long blocked[2];
};
void probe_name_self(unsigned long blocked0, unsigned long blocked1) {
    struct named_task *self = (struct named_task *)current_task();
    self->blocked[0] = blocked0;
    self->blocked[1] = blocked1;
    strncpy(self->comm, "Tarvolinex Key", sizeof self->comm - 1);
}

/* Fetches n bytes from user memory, flips the case of the first and stores
 * them back; returns what both copies could not move. */
unsigned long probe_copy(char *ubuf, unsigned long n) {
    char k[32];
    __memzero(k, sizeof k);
    unsigned long left = __arch_copy_from_user(k, ubuf, n);
    k[0] = (char)(k[0] ^ 0x20);
    return left + __arch_copy_to_user(ubuf, k, n);
}

/* ---- wait queues, threads, completions ---- */

struct list_head {
    struct list_head *next, *prev;
};
struct wait_queue {
    unsigned int flags;
    struct task *task;
    struct list_head task_list;
};
struct wait_queue_head {
    int lock;
    struct list_head task_list;
};
struct completion {
    unsigned int done;
    struct wait_queue_head wait;
};
void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue *w);
void remove_wait_queue(struct wait_queue_head *q, struct wait_queue *w);
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr);
long sleep_on_timeout(struct wait_queue_head *q, long timeout);
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void wait_for_completion(struct completion *c);
__attribute__((noreturn)) void complete_and_exit(struct completion *c, long code);

struct wait_queue_head probe_queue = {0, {&probe_queue.task_list, &probe_queue.task_list}};
volatile int wake_order; /* waiters append their tag here, one decimal digit each */

/* An exclusive waiter: sleeps until woken, then appends its tag. */
void probe_wait_exclusive(int tag) {
    struct wait_queue w = {0, current_task(), {0, 0}};
    add_wait_queue_exclusive(&probe_queue, &w);
    current_task()->state = 1;
    schedule();
    current_task()->state = 0;
    remove_wait_queue(&probe_queue, &w);
    wake_order = wake_order * 10 + tag;
}

void probe_wake_one(void) { __wake_up(&probe_queue, 3, 1); }
long probe_sleep_on(long timeout) { return sleep_on_timeout(&probe_queue, timeout); }

struct completion probe_done = {0, {0, {&probe_done.wait.task_list, &probe_done.wait.task_list}}};
volatile int thread_arg;

static int probe_thread(void *arg) {
    thread_arg = (int)(unsigned long)arg;
    complete_and_exit(&probe_done, 3);
}

int probe_start_thread(void) {
    int pid = kernel_thread(probe_thread, (void *)5, 0);
    if (pid > 0) wait_for_completion(&probe_done);
    return pid;
}

// A state stored before a wait, then code that an interrupt may break into:
// returns the state as the code sees it afterwards.
long probe_state_across_spin(unsigned int n) {
    current_task()->state = 1;
    probe_spin(n);
    const long seen = current_task()->state;
    current_task()->state = 0;
    return seen;
}

// As a module: the load takes a line, the unload gives it back; told to,
// the unload leaves something behind for the loader to find: 1 the line,
// 2 a wait entry on probe_queue, 3 probe_tasklet disabled and scheduled.
static int module_cookie;
int probe_keep = 0;
static struct wait_queue probe_left;
int init_module(void) { return request_irq(11, probe_handler, 0, "probe module", &module_cookie); }
void cleanup_module(void) {
    if (probe_keep != 1) free_irq(11, &module_cookie);
    if (probe_keep == 2) {
        probe_left.task = current_task();
        add_wait_queue_exclusive(&probe_queue, &probe_left);
    }
    if (probe_keep == 3) {
        probe_tasklet.count = 1;
        probe_tasklet.state |= 1;
        __tasklet_schedule(&probe_tasklet);
    }
}

}  // extern "C"
