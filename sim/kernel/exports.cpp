// The C-linkage kernel services the module resolves against: each one a
// preemption point into the kernel model.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/vfs.h"
#include "platform/regs.h"
#include "soc/s3c2410.h"

using sim::Kernel;

extern "C" {

volatile unsigned long jiffies = 0;

struct task_struct *get_current(void) {
    return &Kernel::get().current_task().ts;
}

void recalc_sigpending(struct task_struct *t) {
    t->sigpending =
        ((t->pending.sig[0] & ~t->blocked.sig[0]) | (t->pending.sig[1] & ~t->blocked.sig[1])) != 0;
}

unsigned long local_irq_save(void) { return Kernel::get().irq_save(); }
void local_irq_restore(unsigned long flags) { Kernel::get().irq_restore(flags); }
void local_irq_disable(void) { Kernel::get().irq_disable(); }
void local_irq_enable(void) { Kernel::get().irq_enable(); }

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id) {
    return Kernel::get().request_irq(irq, handler, flags, name, dev_id);
}
void free_irq(unsigned int irq, void *dev_id) { Kernel::get().free_irq(irq, dev_id); }
void disable_irq(unsigned int irq) { Kernel::get().disable_irq(irq); }
void enable_irq(unsigned int irq) { Kernel::get().enable_irq(irq); }
int set_external_irq(int irq, int trigger, int pullup) {
    return Kernel::get().set_external_irq(irq, trigger, pullup);
}

void add_wait_queue(struct wait_queue_head_t *q, struct wait_queue_t *w) {
    Kernel::get().add_wait_queue(q, w, false);
}
void add_wait_queue_exclusive(struct wait_queue_head_t *q, struct wait_queue_t *w) {
    Kernel::get().add_wait_queue(q, w, true);
}
void remove_wait_queue(struct wait_queue_head_t *q, struct wait_queue_t *w) {
    Kernel::get().remove_wait_queue(q, w);
}
void __wake_up(struct wait_queue_head_t *q, unsigned int mode, int nr) {
    Kernel::get().wake_up(q, mode, nr);
}
long sleep_on_timeout(struct wait_queue_head_t *q, long timeout) {
    return Kernel::get().sleep_on_timeout(q, timeout);
}
void schedule(void) { Kernel::get().schedule(); }
long schedule_timeout(long timeout) { return Kernel::get().schedule_timeout(timeout); }

void __tasklet_schedule(struct tasklet_struct *t) { Kernel::get().tasklet_schedule(t); }
void tasklet_kill(struct tasklet_struct *t) { Kernel::get().tasklet_kill(t); }

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
    return Kernel::get().kernel_thread(fn, arg, flags);
}
void daemonize(void) { Kernel::get().daemonize(); }
void reparent_to_init(void) { Kernel::get().reparent_to_init(); }
void complete(struct completion *c) { Kernel::get().complete(c); }
void wait_for_completion(struct completion *c) { Kernel::get().wait_for_completion(c); }
void complete_and_exit(struct completion *c, long code) {
    Kernel &k = Kernel::get();
    if (c != nullptr) k.complete(c);
    k.do_exit(code);
}
int kill_proc(int pid, int sig, int priv) { return Kernel::get().kill_proc(pid, sig, priv); }

int devfs_register_chrdev(unsigned int major, const char *name, struct file_operations *fops) {
    Kernel &k = Kernel::get();
    k.preempt();
    return k.vfs().register_chrdev(major, name, fops);
}
int devfs_unregister_chrdev(unsigned int major, const char *name) {
    Kernel &k = Kernel::get();
    k.preempt();
    return k.vfs().unregister_chrdev(major, name);
}
devfs_handle_t devfs_register(devfs_handle_t dir, const char *name, unsigned int flags,
                              unsigned int major, unsigned int minor, unsigned int mode, void *ops,
                              void *info) {
    (void)flags;
    (void)info;
    Kernel &k = Kernel::get();
    k.preempt();
    if (dir != nullptr) k.error("devfs_register under a directory is not modelled");
    return k.vfs().register_node(name, major, minor, mode, static_cast<file_operations *>(ops));
}
void devfs_unregister(devfs_handle_t de) {
    Kernel &k = Kernel::get();
    k.preempt();
    k.vfs().unregister_node(de);
}

unsigned long __arch_copy_to_user(void *to, const void *from, unsigned long n) {
    return Kernel::get().copy_to_user(to, from, n);
}
unsigned long __arch_copy_from_user(void *to, const void *from, unsigned long n) {
    return Kernel::get().copy_from_user(to, from, n);
}
unsigned long __memzero(void *ptr, unsigned long n) {
    std::memset(ptr, 0, n);
    return 0;
}
int __get_user_1(unsigned char *value, const void *uaddr) {
    return Kernel::get().get_user(value, uaddr, 1);
}
int __get_user_4(unsigned int *value, const void *uaddr) {
    return Kernel::get().get_user(value, uaddr, 4);
}

int printk(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Kernel::get().printk(buf);
    return n;
}

void udelay(unsigned long usecs) { Kernel::get().udelay(usecs); }

}  // extern "C"

namespace {
// A register access with events or interrupts due within it, out of line:
// the common case then keeps nothing across a call.
[[gnu::noinline]] unsigned int read_after_events(Kernel &k, std::uint32_t addr) {
    k.access_time(k.register_access_cost);
    return k.soc().bus.read(addr);
}
[[gnu::noinline]] void write_after_events(Kernel &k, unsigned int value, std::uint32_t addr) {
    k.access_time(k.register_access_cost);
    k.soc().bus.write(addr, value);
}
}  // namespace

extern "C" {

unsigned int readl(unsigned long addr) {
    Kernel &k = Kernel::get();
    if (!k.access_time_quickly(k.register_access_cost)) [[unlikely]]
        return read_after_events(k, static_cast<std::uint32_t>(addr));
    return k.soc().bus.read(static_cast<std::uint32_t>(addr));
}

void writel(unsigned int value, unsigned long addr) {
    Kernel &k = Kernel::get();
    if (!k.access_time_quickly(k.register_access_cost)) [[unlikely]]
        return write_after_events(k, value, static_cast<std::uint32_t>(addr));
    k.soc().bus.write(static_cast<std::uint32_t>(addr), value);
}

}  // extern "C"
