// A small module that breaks the kernel's rules on purpose, for the kernel
// model's tests: the model must answer each misuse as 2.4.18 would.
//
// Its character device (major 240) has nodes of several modes, all owned by
// root: "rules_r" 0604, "rules_w" 0602, "rules_rw" 0606, "rules_own" 0600;
// and "rules_anon" 0600 (major 239, no character device: its node's own
// operations), which name no owner module, so an open file of it does not
// hold the module.
// Its read and write succeed at once; its read with a count of 1 sleeps
// interruptibly until woken or signalled. cleanup_module sleeps two jiffies,
// so that something can be tried while the unload runs. Built with
// RULES_FAILING_LOAD, init_module sleeps five jiffies with its nodes in place
// and then fails, having undone everything it set up.
#include "platform/kernel.h"

struct module __this_module = {sizeof(struct module), "rules"};
MODULE_TAG("kernel_version=2.4.18-rmk7-pxa1");
MODULE_TAG("license=GPL");

namespace {

constexpr unsigned kMajor = 240;

DECLARE_WAIT_QUEUE_HEAD(rules_wait);
int rules_woken = 0;

long rules_read(struct file *, char *, size_t count, long long *) {
    if (count != 1) return 0;
    struct wait_queue_t w = wait_entry_for(get_current());
    add_wait_queue(&rules_wait, &w);
    long r = 0;
    for (;;) {
        get_current()->state = TASK_INTERRUPTIBLE;
        if (rules_woken) break;
        if (signal_pending(get_current())) {
            r = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    get_current()->state = TASK_RUNNING;
    remove_wait_queue(&rules_wait, &w);
    return r;
}

long rules_write(struct file *, const char *, size_t count, long long *) {
    return static_cast<long>(count);
}

int rules_open(struct inode *, struct file *) { return 0; }
int rules_release(struct inode *, struct file *) { return 0; }

// Built at compile time (a copy at load would be a call of memcpy, which
// the emulated CPU's kernel does not export).
constexpr struct file_operations rules_ops(struct module *owner) {
    return {
        .owner = owner,
        .llseek = nullptr,
        .read = rules_read,
        .write = rules_write,
        .readdir = nullptr,
        .poll = nullptr,
        .ioctl = nullptr,
        .mmap = nullptr,
        .open = rules_open,
        .flush = nullptr,
        .release = rules_release,
        .fsync = nullptr,
        .fasync = nullptr,
        .lock = nullptr,
        .readv = nullptr,
        .writev = nullptr,
        .sendpage = nullptr,
        .get_unmapped_area = nullptr,
    };
}
struct file_operations rules_fops = rules_ops(THIS_MODULE);
struct file_operations rules_anon_fops = rules_ops(nullptr);  // with no owner

struct {
    const char *name;
    unsigned mode;
    unsigned major;
    struct file_operations *fops;
    devfs_handle_t handle;
} rules_nodes[] = {
    {"rules_r", 0604, kMajor, &rules_fops, nullptr},
    {"rules_w", 0602, kMajor, &rules_fops, nullptr},
    {"rules_rw", 0606, kMajor, &rules_fops, nullptr},
    {"rules_own", 0600, kMajor, &rules_fops, nullptr},
    {"rules_anon", 0600, kMajor - 1, &rules_anon_fops, nullptr},
};

void take_down() {
    for (auto &n : rules_nodes)
        if (n.handle != nullptr) devfs_unregister(n.handle);
    devfs_unregister_chrdev(kMajor, "rules");
}

DECLARE_WAIT_QUEUE_HEAD(nap_wait);
void nap(long jiffies_to_sleep) { sleep_on_timeout(&nap_wait, jiffies_to_sleep); }

int rules_tasklet_runs = 0;
void rules_tasklet_fn(unsigned long) { ++rules_tasklet_runs; }
DECLARE_TASKLET_DISABLED(rules_disabled_tasklet, rules_tasklet_fn, 0);
struct tasklet_struct rules_tasklet = {nullptr, 0, 0, rules_tasklet_fn, 0};

}  // namespace

extern "C" {

int init_module(void) {
    if (int r = devfs_register_chrdev(kMajor, "rules", &rules_fops); r != 0) return r;
    for (auto &n : rules_nodes)
        n.handle = devfs_register(nullptr, n.name, DEVFS_FL_NONE, n.major, 0,
                                  CHRDEV_MODE_TYPE | n.mode, n.fops, nullptr);
#ifdef RULES_FAILING_LOAD
    nap(5);
    take_down();
    return -EIO;
#else
    return 0;
#endif
}

void cleanup_module(void) {
    nap(2);
    take_down();
}

// Ends the sleep of rules_read.
void rules_wake(void) {
    rules_woken = 1;
    __wake_up(&rules_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

// tasklet_kill on a tasklet that is scheduled while disabled.
void rules_kill_disabled_scheduled(void) {
    unsigned long flags = local_irq_save();
    tasklet_schedule(&rules_disabled_tasklet);
    local_irq_restore(flags);
    tasklet_kill(&rules_disabled_tasklet);
}

// tasklet_kill with local interrupts masked, on an enabled tasklet that is
// scheduled: it yields (2.4's schedule() turns interrupts on), the tasklet
// runs, and then it returns. Returns how often the tasklet ran by then.
int rules_kill_scheduled_masked(void) {
    unsigned long flags = local_irq_save();
    tasklet_schedule(&rules_tasklet);
    tasklet_kill(&rules_tasklet);
    const int runs = rules_tasklet_runs;
    local_irq_restore(flags);
    return runs;
}
}
