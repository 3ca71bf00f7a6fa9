// The kernel services the module links against.
//
// Two faces. The host face (the default) declares every service as a
// function of the virtual terminal's kernel model. The terminal face
// (TZ2_TERMINAL, defined only by the ARM module object's build) gives what a
// 2.4.18 ARM kernel has as macros and inline functions in their kernel form
// (platform/kernel_terminal.h) and lays the shared structures out as the
// board kernel does (platform/layout_2_4_18.h); what is left are that
// kernel's exports (cmake/kernel-2.4.18-arm.exports). Only the parts of each
// kernel structure that the module touches are declared, and every type here
// can be initialised at file scope by constants, so a file-scope object needs
// no constructor.
#pragma once

#include <stddef.h>

// Error numbers, as the kernel returns them (negated).
#ifndef EIO
#define EIO 5
#endif
#ifndef EACCES
#define EACCES 13
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef EAGAIN
#define EAGAIN 11
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#define ERESTARTSYS 512

#ifdef TZ2_TERMINAL
#include "platform/task_layout.h"
#endif

extern "C" {

// ---- lists and tasks ------------------------------------------------------

struct list_head {
    struct list_head *next, *prev;
};

struct kernel_sigset {
    unsigned long sig[2];
};

enum {
    TASK_RUNNING = 0,
    TASK_INTERRUPTIBLE = 1,
    TASK_UNINTERRUPTIBLE = 2,
};

#ifdef TZ2_TERMINAL
// The board kernel's task: the members the module touches at their offsets
// in a 2.4.18 task_struct (see platform/layout_2_4_18.h for the source).
struct sigpending {
    void *head;
    void **tail;
    struct kernel_sigset signal;
};
struct task_struct {
    volatile long state;
    unsigned long flags;
    int sigpending;
    unsigned long addr_limit;  // highest user address + 1 for copies
    char before_comm_[TZ2_TASK_COMM_OFFSET - 16];
    char comm[16];
    char before_blocked_[TZ2_TASK_BLOCKED_OFFSET - TZ2_TASK_COMM_OFFSET - 16];
    struct kernel_sigset blocked;
    struct sigpending pending;
};
#else
// The part of the task that the module reads or writes.
struct task_struct {
    volatile long state;
    int sigpending;
    int pid;
    unsigned long addr_limit;  // highest user address + 1 for copies
    struct kernel_sigset blocked;
    struct kernel_sigset pending;
    char comm[16];
    void *kernel_private;  // the kernel's own bookkeeping
};

struct task_struct *get_current(void);
void recalc_sigpending(struct task_struct *task);

// ---- local interrupt masking ----------------------------------------------

unsigned long local_irq_save(void);  // masks; returns the earlier state
void local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
#endif

// ---- interrupt lines --------------------------------------------------------

struct pt_regs;
typedef void (*irq_handler_t)(int irq, void *dev_id, struct pt_regs *regs);

#ifndef SA_INTERRUPT
#define SA_INTERRUPT 0x20000000
#endif

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);

// Board kernel: trigger of an external interrupt pin (0 low level, 4 rising
// edge, 6 both edges).
int set_external_irq(int irq, int trigger, int pullup);

// ---- wait queues and sleeping ---------------------------------------------

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_t {
    unsigned int flags;
    struct task_struct *task;
    struct list_head task_list;
};

#ifdef TZ2_TERMINAL
struct wait_queue_head_t {
#if TZ2_KERNEL_SPINLOCK_WORD
    struct {
        int gcc_is_buggy;
    } lock;  // a UP kernel's spinlock_t as gcc 2.95 lays it out
#endif
    struct list_head task_list;
};
#if TZ2_KERNEL_SPINLOCK_WORD
#define DECLARE_WAIT_QUEUE_HEAD(name) \
    struct wait_queue_head_t name = {{0}, {&(name).task_list, &(name).task_list}}
#else
#define DECLARE_WAIT_QUEUE_HEAD(name) \
    struct wait_queue_head_t name = {{&(name).task_list, &(name).task_list}}
#endif
#else
struct wait_queue_head_t {
    struct list_head task_list;
};

#define DECLARE_WAIT_QUEUE_HEAD(name) \
    struct wait_queue_head_t name = {{&(name).task_list, &(name).task_list}}
#endif

void add_wait_queue(struct wait_queue_head_t *q, struct wait_queue_t *wait);
void add_wait_queue_exclusive(struct wait_queue_head_t *q, struct wait_queue_t *wait);
void remove_wait_queue(struct wait_queue_head_t *q, struct wait_queue_t *wait);
void __wake_up(struct wait_queue_head_t *q, unsigned int mode, int nr_exclusive);
long sleep_on_timeout(struct wait_queue_head_t *q, long timeout);
void schedule(void);
// Sleeps in the state the caller set for at most `timeout` jiffies; returns
// the jiffies left (0 when it timed out).
long schedule_timeout(long timeout);

// ---- tasklets ---------------------------------------------------------------

#define TASKLET_STATE_SCHED 0

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    int count;  // disabled while non-zero
    void (*func)(unsigned long);
    unsigned long data;
};

#define DECLARE_TASKLET_DISABLED(name, fn, d) struct tasklet_struct name = {0, 0, 1, fn, d}

void __tasklet_schedule(struct tasklet_struct *t);
// 2.4's: yields while the tasklet is scheduled, so it returns once the
// tasklet has run. On a disabled tasklet that is scheduled it never returns,
// and it can yield, so it must not be called with interrupts masked or from
// interrupt context.
void tasklet_kill(struct tasklet_struct *t);

// ---- kernel threads and completions ----------------------------------------

struct completion {
    unsigned int done;
    struct wait_queue_head_t wait;
};

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void daemonize(void);
void reparent_to_init(void);
void complete(struct completion *c);
void wait_for_completion(struct completion *c);
__attribute__((noreturn)) void complete_and_exit(struct completion *c, long code);
int kill_proc(int pid, int sig, int priv);

// ---- character devices and the device file system --------------------------

struct module;
#ifdef TZ2_TERMINAL
// The module never looks inside them, so the kernel's layouts are not needed.
struct inode;
struct file;
#else
struct inode {
    unsigned int i_rdev;
};
struct file {
    const struct file_operations *f_op;
    unsigned int f_flags;
    void *private_data;
};
#endif

struct file_operations {
    struct module *owner;
    long long (*llseek)(struct file *, long long, int);
    long (*read)(struct file *, char *, size_t, long long *);
    long (*write)(struct file *, const char *, size_t, long long *);
    int (*readdir)(struct file *, void *, void *);
    unsigned int (*poll)(struct file *, void *);
    int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, void *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, void *, int);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, void *);
    long (*readv)(struct file *, const void *, unsigned long, long long *);
    long (*writev)(struct file *, const void *, unsigned long, long long *);
    long (*sendpage)(struct file *, void *, int, size_t, long long *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
                                       unsigned long);
};

typedef void *devfs_handle_t;

#define CHRDEV_MODE_TYPE 0020000  // S_IFCHR
#define DEVFS_FL_NONE 0

int devfs_register_chrdev(unsigned int major, const char *name, struct file_operations *fops);
int devfs_unregister_chrdev(unsigned int major, const char *name);
devfs_handle_t devfs_register(devfs_handle_t dir, const char *name, unsigned int flags,
                              unsigned int major, unsigned int minor, unsigned int mode, void *ops,
                              void *info);
void devfs_unregister(devfs_handle_t de);

// ---- user memory ------------------------------------------------------------

// Both return the number of bytes that were not copied.
unsigned long __arch_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __arch_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __memzero(void *ptr, unsigned long n);
#ifndef TZ2_TERMINAL
// One- and four-byte fetches: 0, or -EFAULT when the byte cannot be read.
int __get_user_1(unsigned char *value, const void *uaddr);
int __get_user_4(unsigned int *value, const void *uaddr);
#endif

// ---- log, time, strings -------------------------------------------------------

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void udelay(unsigned long usecs);
extern volatile unsigned long jiffies;
char *strncpy(char *dest, const char *src, size_t n) noexcept;

// ---- module bookkeeping -------------------------------------------------------

struct module {
    unsigned long size_of_struct;
    const char *name;
};

}  // extern "C"

#ifdef TZ2_TERMINAL
#include "platform/kernel_terminal.h"
#include "platform/layout_2_4_18.h"
#endif

// ---- inline helpers of the 2.4 kernel, written over the services above ------

#define HZ 100

inline struct wait_queue_t wait_entry_for(struct task_struct *task) {
    struct wait_queue_t w = {0, task, {nullptr, nullptr}};
    return w;
}

inline int signal_pending(struct task_struct *task) { return task->sigpending != 0; }

// 2.4's wake_up(x): every sleeper that is not exclusive and one exclusive one.
inline void wake_up(struct wait_queue_head_t *q) {
    __wake_up(q, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1);
}

// The task state stored before the condition a sleeper tests, and kept
// there: the compiler may not move the test's loads above the store, or a
// wake between them would find the task running and be lost (2.4's set_mb,
// a compiler barrier on this uniprocessor ARM).
inline void set_current_state(long state) {
    get_current()->state = state;
#ifndef TZ2_TEST_NO_STATE_BARRIER  // a test build without it, for the race finder to show
    __asm__ __volatile__("" ::: "memory");
#endif
}

// The range check every user copy is preceded by.
#ifndef TZ2_TERMINAL
inline bool access_ok(const void *addr, unsigned long size) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    unsigned long end = a + size;
    return end >= a && end <= get_current()->addr_limit;
}
#endif

inline unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
    return access_ok(to, n) ? __arch_copy_to_user(to, from, n) : n;
}

#ifndef TZ2_TERMINAL
inline int get_user_u8(unsigned char *value, const void *uaddr) {
    return access_ok(uaddr, 1) ? __get_user_1(value, uaddr) : -EFAULT;
}

inline int get_user_u32(unsigned int *value, const void *uaddr) {
    return access_ok(uaddr, 4) ? __get_user_4(value, uaddr) : -EFAULT;
}
#endif

inline void init_completion(struct completion *c) {
    c->done = 0;
#if defined(TZ2_TERMINAL) && TZ2_KERNEL_SPINLOCK_WORD
    c->wait.lock.gcc_is_buggy = 0;
#endif
    c->wait.task_list.next = &c->wait.task_list;
    c->wait.task_list.prev = &c->wait.task_list;
}

// Tasklet disable count changes are made masked, the earlier state restored.
inline void tasklet_enable(struct tasklet_struct *t) {
    unsigned long flags = local_irq_save();
    t->count--;
    local_irq_restore(flags);
}

inline void tasklet_disable_nosync(struct tasklet_struct *t) {
    unsigned long flags = local_irq_save();
    t->count++;
    local_irq_restore(flags);
}

// Callers run masked (interrupt handlers), so the test-and-set cannot be torn.
inline void tasklet_schedule(struct tasklet_struct *t) {
    const unsigned long bit = 1UL << TASKLET_STATE_SCHED;
    if ((t->state & bit) == 0) {
        t->state |= bit;
        __tasklet_schedule(t);
    }
}

#ifdef TZ2_TERMINAL
// On the terminal insmod makes the kernel's struct module for the object and
// resolves the object's undefined __this_module to it. The module's own
// definition (which the host loader looks up) is renamed here, so that it
// cannot shadow the kernel's: a file's owner must count the real module's uses.
#define __this_module tz2_host_module_record
extern "C" struct module tz2_kernel_this_module __asm__("__this_module");
#define THIS_MODULE (&tz2_kernel_this_module)
#else
#define THIS_MODULE (&__this_module)
extern "C" struct module __this_module;
#endif

// Module tags, in a .modinfo section of key=value strings.
#define MODULE_TAG_CONCAT2(a, b) a##b
#define MODULE_TAG_CONCAT(a, b) MODULE_TAG_CONCAT2(a, b)
#define MODULE_TAG(text)                                                                        \
    __attribute__((section(".modinfo"), used, aligned(1))) static const char MODULE_TAG_CONCAT( \
        modinfo_tag_, __LINE__)[] = text
