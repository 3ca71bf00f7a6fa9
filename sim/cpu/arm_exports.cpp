#include "cpu/arm_exports.h"

#include <cstdio>
#include <cstring>

#include "board/lcd_panel.h"
#include "kernel/kernel.h"
#include "kernel/vfs.h"

namespace sim {

using Kind = ArmCpu::TrapKind;
using Call = ArmCpu::TrapCall;

namespace {
// 2.4.18's struct tasklet_struct on ARM: next, state, count, func, data.
constexpr std::uint32_t kTaskletState = 4;
constexpr std::uint32_t kTaskletCount = 8;
constexpr std::uint32_t kTaskletFunc = 12;
constexpr std::uint32_t kTaskletData = 16;
// wait_queue_t: flags, task, task_list; wait_queue_head_t: the lock word of
// a gcc 2.95 kernel, then task_list; completion: done, then its wait queue.
constexpr std::uint32_t kWaitFlags = 0;
constexpr std::uint32_t kWaitTask = 4;
constexpr std::uint32_t kWaitList = 8;
constexpr std::uint32_t kWaitEntrySize = 16;
constexpr std::uint32_t kHeadList = 4;
constexpr std::uint32_t kCompletionWait = 4;
constexpr std::uint32_t kWaitExclusive = 1;
// 2.4.18's struct file_operations: owner, then the entries the VFS calls.
constexpr std::uint32_t kFopsOwner = 0;
constexpr std::uint32_t kFopsRead = 8;
constexpr std::uint32_t kFopsWrite = 12;
constexpr std::uint32_t kFopsIoctl = 24;
constexpr std::uint32_t kFopsOpen = 32;
constexpr std::uint32_t kFopsRelease = 40;
// An open file's kernel memory: its struct file (f_op at 16, f_flags at 24
// in 2.4.18; the module reads neither), its inode, and the position.
constexpr std::uint32_t kFileBlock = 512;
constexpr std::uint32_t kFileOp = 16;
constexpr std::uint32_t kFileFlags = 24;
constexpr std::uint32_t kFileInode = 128;
constexpr std::uint32_t kFilePos = kFileBlock - 8;
}  // namespace

ArmKernelExports::ArmKernelExports(ArmCpu &cpu) : cpu_(cpu) {
    Kernel &k = cpu.kernel();
    cpu.add_data("jiffies", 4, [&k](std::uint8_t *word) {
        const auto v = static_cast<std::uint32_t>(k.jiffies_ref());
        std::memcpy(word, &v, 4);
    });
    cpu.add_trap("request_irq", Kind::Inline, [this](const Call &c) { return request_irq(c); });
    cpu.add_trap("free_irq", Kind::Inline, [this](const Call &c) { return free_irq(c); });
    cpu.add_trap("schedule", Kind::Leaves, [&k](const Call &) {
        k.schedule();
        return 0u;
    });
    // The caller has set its state (set_current_state) and queued itself.
    cpu.add_trap("schedule_timeout", Kind::Leaves, [&k](const Call &c) {
        return static_cast<std::uint32_t>(k.schedule_timeout(static_cast<std::int32_t>(c.arg(0))));
    });
    cpu.add_trap("wake_up_process", Kind::Inline, [&k](const Call &c) {
        if (Task *t = c.cpu->task_at(c.arg(0)); t != nullptr)
            k.wake_up_process(*t);
        else
            k.error("wake_up_process of something that is not a task");
        return 0u;
    });
    cpu.add_trap("kill_proc", Kind::Inline, [&k](const Call &c) {
        return static_cast<std::uint32_t>(k.kill_proc(
            static_cast<int>(c.arg(0)), static_cast<int>(c.arg(1)), static_cast<int>(c.arg(2))));
    });
    tasklet_face_ = TaskletFace{kTaskletState, kTaskletCount, &run_tasklet, this};
    // The object's inline tasklet_schedule has set the scheduled bit.
    cpu.add_trap("__tasklet_schedule", Kind::Inline, [this, &k](const Call &c) {
        if (void *t = tasklet_words(c.arg(0)); t != nullptr) k.tasklet_schedule(t, &tasklet_face_);
        return 0u;
    });
    // It may wait for a scheduled tasklet, so it runs with the emulator stopped.
    cpu.add_trap("tasklet_kill", Kind::Leaves, [this, &k](const Call &c) {
        if (void *t = tasklet_words(c.arg(0)); t != nullptr) k.tasklet_kill(t, &tasklet_face_);
        return 0u;
    });
    cpu.add_trap("add_wait_queue", Kind::Inline, [this](const Call &c) {
        add_wait(c.arg(0), c.arg(1), false);
        return 0u;
    });
    cpu.add_trap("add_wait_queue_exclusive", Kind::Inline, [this](const Call &c) {
        add_wait(c.arg(0), c.arg(1), true);
        return 0u;
    });
    cpu.add_trap("remove_wait_queue", Kind::Inline, [this, &k](const Call &c) {
        k.preempt();
        if (cpu_.read_u32(c.arg(1) + kWaitList) != 0) list_del(c.arg(1) + kWaitList);
        return 0u;
    });
    cpu.add_trap("__wake_up", Kind::Inline, [this](const Call &c) {
        wake_up(c.arg(0), c.arg(1), static_cast<int>(c.arg(2)));
        return 0u;
    });
    cpu.add_trap("sleep_on_timeout", Kind::Leaves,
                 [this](const Call &c) { return sleep_on_timeout(c); });
    cpu.add_trap("wait_for_completion", Kind::Leaves,
                 [this](const Call &c) { return wait_for_completion(c); });
    cpu.add_trap("complete_and_exit", Kind::Leaves, [this, &k](const Call &c) {
        if (const std::uint32_t done = c.arg(0); done != 0) {
            cpu_.write_u32(done, cpu_.read_u32(done) + 1);
            wake_up(done + kCompletionWait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
        }
        k.do_exit(static_cast<std::int32_t>(c.arg(1)));
        return 0u;
    });
    cpu.add_trap("kernel_thread", Kind::Inline, [this](const Call &c) { return kernel_thread(c); });
    cpu.add_trap("enable_irq", Kind::Inline, [&k](const Call &c) {
        k.enable_irq(c.arg(0));
        return 0u;
    });
    cpu.add_trap("disable_irq", Kind::Inline, [&k](const Call &c) {
        k.disable_irq(c.arg(0));
        return 0u;
    });
    cpu.add_trap("set_external_irq", Kind::Inline, [&k](const Call &c) {
        return static_cast<std::uint32_t>(k.set_external_irq(
            static_cast<int>(c.arg(0)), static_cast<int>(c.arg(1)), static_cast<int>(c.arg(2))));
    });
    cpu.add_trap("daemonize", Kind::Inline, [&k](const Call &) {
        k.daemonize();
        return 0u;
    });
    cpu.add_trap("reparent_to_init", Kind::Inline, [&k](const Call &) {
        k.reparent_to_init();
        return 0u;
    });
    // A busy wait: interrupts come during it, so it runs with the emulator stopped.
    cpu.add_trap("udelay", Kind::Leaves, [&k](const Call &c) {
        k.udelay(c.arg(0));
        return 0u;
    });
    // User copies: between the current process's memory and the object's.
    cpu.add_trap("__arch_copy_to_user", Kind::Inline, [&k](const Call &c) {
        std::vector<std::uint8_t> buf(c.arg(2));
        c.cpu->read_memory(c.arg(1), buf.data(), buf.size());
        return static_cast<std::uint32_t>(k.copy_to_user(
            reinterpret_cast<void *>(std::uintptr_t{c.arg(0)}), buf.data(), buf.size()));
    });
    cpu.add_trap("__arch_copy_from_user", Kind::Inline, [&k](const Call &c) {
        std::vector<std::uint8_t> buf(c.arg(2));
        const unsigned long left = k.copy_from_user(
            buf.data(), reinterpret_cast<const void *>(std::uintptr_t{c.arg(1)}), buf.size());
        c.cpu->write_memory(c.arg(0), buf.data(), buf.size());  // the tail zeroed
        return static_cast<std::uint32_t>(left);
    });
    cpu.add_trap("__memzero", Kind::Inline, [](const Call &c) {
        const std::vector<std::uint8_t> zeros(c.arg(1), 0);
        c.cpu->write_memory(c.arg(0), zeros.data(), zeros.size());
        return 0u;
    });
    cpu.add_trap("strncpy", Kind::Inline, [](const Call &c) {
        // Up to n bytes, the rest after the string's end zeroed.
        std::string src = c.cpu->read_string(c.arg(1), c.arg(2));
        src.resize(c.arg(2), '\0');
        c.cpu->write_memory(c.arg(0), src.data(), src.size());
        return c.arg(0);
    });
    for (const char *entry : {"a025dl02_open", "a025dl02_close", "lcd_waitvsync"})
        cpu.add_trap(entry, Kind::Inline, [entry](const Call &) {
            LcdPanel::get().called(entry == std::string("a025dl02_open")    ? "open"
                                   : entry == std::string("a025dl02_close") ? "close"
                                                                            : "waitvsync");
            return 0u;
        });
    cpu.add_trap("a025dl02_write", Kind::Inline, [](const Call &c) {
        LcdPanel::get().called("write", static_cast<int>(c.arg(0) & 0xFF),
                               static_cast<int>(c.arg(1) & 0xFF));
        return 0u;
    });
    cpu.add_trap("devfs_register_chrdev", Kind::Inline, [this, &k](const Call &c) {
        const std::string name = cpu_.read_string(c.arg(1));
        return static_cast<std::uint32_t>(
            k.vfs().register_chrdev(c.arg(0), name.c_str(), c.arg(2) ? fops_of(c.arg(2)) : nullptr));
    });
    cpu.add_trap("devfs_unregister_chrdev", Kind::Inline, [this, &k](const Call &c) {
        const std::string name = cpu_.read_string(c.arg(1));
        return static_cast<std::uint32_t>(k.vfs().unregister_chrdev(c.arg(0), name.c_str()));
    });
    cpu.add_trap("devfs_register", Kind::Inline,
                 [this](const Call &c) { return devfs_register(c); });
    cpu.add_trap("devfs_unregister", Kind::Inline, [this, &k](const Call &c) {
        if (c.arg(0) == 0) return 0u;
        const auto it = nodes_.find(c.arg(0));
        if (it == nodes_.end()) {
            k.error("devfs_unregister of an unknown handle");
            return 0u;
        }
        k.vfs().unregister_node(it->second);
        nodes_.erase(it);
        return 0u;
    });
    for (std::uint32_t b = 0; b + kFileBlock <= ArmCpu::kKernelHeapSize; b += kFileBlock)
        free_blocks_.push_back(ArmCpu::kKernelHeap + ArmCpu::kKernelHeapSize - kFileBlock - b);
    cpu.add_trap("printk", Kind::Inline, [&k](const Call &c) {
        const std::string text = format_arm_printk(c, 1);
        k.printk(text);
        return static_cast<std::uint32_t>(text.size());
    });
}

ArmKernelExports::~ArmKernelExports() = default;

void ArmKernelExports::irq_entry(int irq, void *handler, pt_regs *) {
    auto *h = static_cast<IrqHandler *>(handler);
    h->cpu->call(h->handler, {static_cast<std::uint32_t>(irq), h->dev_id, 0u});
}

void *ArmKernelExports::tasklet_words(std::uint32_t arm) {
    void *t = cpu_.host_memory(arm, kTaskletData + 4);
    if (t == nullptr) cpu_.kernel().error("a tasklet_struct outside the kernel's memory");
    return t;
}

// As tasklet_action does, once the model has cleared the scheduled bit: the
// function with its data, both read from the object's tasklet_struct.
void ArmKernelExports::run_tasklet(void *tasklet, void *self) {
    ArmCpu &cpu = static_cast<ArmKernelExports *>(self)->cpu_;
    const std::uint32_t arm = cpu.emulated_address(tasklet);
    cpu.call(cpu.read_u32(arm + kTaskletFunc), {cpu.read_u32(arm + kTaskletData)});
}

void ArmKernelExports::list_add(std::uint32_t entry, std::uint32_t head, bool tail) {
    const std::uint32_t prev = tail ? cpu_.read_u32(head + 4) : head;
    const std::uint32_t next = tail ? head : cpu_.read_u32(head);
    cpu_.write_u32(entry, next);
    cpu_.write_u32(entry + 4, prev);
    cpu_.write_u32(next + 4, entry);
    cpu_.write_u32(prev, entry);
}

void ArmKernelExports::list_del(std::uint32_t entry) {
    const std::uint32_t next = cpu_.read_u32(entry);
    const std::uint32_t prev = cpu_.read_u32(entry + 4);
    cpu_.write_u32(prev, next);
    cpu_.write_u32(next + 4, prev);
    cpu_.write_u32(entry, 0);
    cpu_.write_u32(entry + 4, 0);
}

void ArmKernelExports::add_wait(std::uint32_t q, std::uint32_t w, bool exclusive) {
    cpu_.kernel().preempt();
    queues_.insert(q);
    const std::uint32_t flags = cpu_.read_u32(w + kWaitFlags);
    cpu_.write_u32(w + kWaitFlags, exclusive ? flags | kWaitExclusive : flags & ~kWaitExclusive);
    // Exclusive waiters at the tail, the others at the head, as 2.4 does.
    list_add(w + kWaitList, q + kHeadList, exclusive);
}

void ArmKernelExports::wake_up(std::uint32_t q, unsigned mode, int nr_exclusive) {
    Kernel &k = cpu_.kernel();
    const std::uint32_t head = q + kHeadList;
    for (std::uint32_t l = cpu_.read_u32(head), next; l != head && l != 0; l = next) {
        next = cpu_.read_u32(l);
        const std::uint32_t w = l - kWaitList;
        Task *t = cpu_.task_at(cpu_.read_u32(w + kWaitTask));
        if (t == nullptr) {
            k.error("__wake_up: a wait entry whose task is not a task");
            break;
        }
        if ((static_cast<unsigned long>(t->ts.state) & mode) != 0) {
            k.wake_up_process(*t);
            if ((cpu_.read_u32(w + kWaitFlags) & kWaitExclusive) && --nr_exclusive == 0) break;
        }
    }
    k.preempt();
}

std::uint32_t ArmKernelExports::wait_entry_below(std::uint32_t sp) {
    // Calls made while this one is suspended start 64 bytes below sp.
    const std::uint32_t w = (sp - 32) & ~7u;
    cpu_.write_u32(w + kWaitFlags, 0);
    cpu_.write_u32(w + kWaitTask, cpu_.task_address(cpu_.kernel().current_task()));
    cpu_.write_u32(w + kWaitList, 0);
    cpu_.write_u32(w + kWaitList + 4, 0);
    static_assert(kWaitEntrySize <= 32 - 8);
    return w;
}

std::uint32_t ArmKernelExports::sleep_on_timeout(const Call &c) {
    Kernel &k = cpu_.kernel();
    const std::uint32_t w = wait_entry_below(c.sp);
    k.current_task().ts.state = TASK_UNINTERRUPTIBLE;
    add_wait(c.arg(0), w, false);
    const long left = k.schedule_timeout(static_cast<std::int32_t>(c.arg(1)));
    k.preempt();
    list_del(w + kWaitList);
    return static_cast<std::uint32_t>(left);
}

std::uint32_t ArmKernelExports::wait_for_completion(const Call &c) {
    Kernel &k = cpu_.kernel();
    const std::uint32_t done = c.arg(0);
    k.preempt();
    if (cpu_.read_u32(done) == 0) {
        const std::uint32_t w = wait_entry_below(c.sp);
        add_wait(done + kCompletionWait, w, true);
        for (;;) {
            k.current_task().ts.state = TASK_UNINTERRUPTIBLE;
            if (cpu_.read_u32(done) != 0) break;
            k.schedule();
        }
        k.current_task().ts.state = TASK_RUNNING;
        k.preempt();
        list_del(w + kWaitList);
    }
    cpu_.write_u32(done, cpu_.read_u32(done) - 1);
    return 0;
}

std::uint32_t ArmKernelExports::kernel_thread(const Call &c) {
    Kernel &k = cpu_.kernel();
    k.preempt();
    if (k.faults.kernel_thread < 0) return static_cast<std::uint32_t>(k.faults.kernel_thread);
    ArmCpu *cpu = &cpu_;
    const std::uint32_t fn = c.arg(0), arg = c.arg(1);
    Task &t = k.spawn(TaskKind::KernelThread, k.current_task().ts.comm, 0, [cpu, fn, arg] {
        cpu->kernel().do_exit(static_cast<std::int32_t>(cpu->call(fn, {arg})));
    });
    // The loader's leak check knows a thread of the module by its function.
    t.thread_fn = &thread_marker;
    return static_cast<std::uint32_t>(t.ts.pid);
}

std::vector<std::uint32_t> ArmKernelExports::queues_with_entries() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t q : queues_) {
        const std::uint32_t next = cpu_.read_u32(q + kHeadList);
        if (next != 0 && next != q + kHeadList) out.push_back(q);
    }
    return out;
}

bool ArmKernelExports::owns(const void *p) const {
    if (p == reinterpret_cast<const void *>(&irq_entry) ||
        p == reinterpret_cast<const void *>(&thread_marker))
        return true;
    for (auto &[arm, f] : fops_)
        if (p == &f->host) return true;
    return false;
}

int ArmKernelExports::thread_marker(void *) { return 0; }

file_operations *ArmKernelExports::fops_of(std::uint32_t arm) {
    auto &f = fops_[arm];
    if (!f) {
        f = std::make_unique<Fops>();
        f->self = this;
        f->arm = arm;
        // The use count goes through the owner, as 2.4's fops_get does.
        const std::uint32_t owner = cpu_.read_u32(arm + kFopsOwner);
        if (owner == this_module_ && owner != 0)
            f->host.owner = self_;
        else if (owner != 0)
            cpu_.kernel().error("file operations whose owner is not the module's struct module");
        const auto has = [&](std::uint32_t at) { return cpu_.read_u32(arm + at) != 0; };
        if (has(kFopsOpen)) f->host.open = &fop_open;
        if (has(kFopsRelease)) f->host.release = &fop_release;
        if (has(kFopsRead)) f->host.read = &fop_read;
        if (has(kFopsWrite)) f->host.write = &fop_write;
        if (has(kFopsIoctl)) f->host.ioctl = &fop_ioctl;
    }
    return &f->host;
}

ArmKernelExports::Fops &ArmKernelExports::fops_from(file *f) {
    return *reinterpret_cast<Fops *>(const_cast<file_operations *>(f->f_op));
}

std::uint32_t ArmKernelExports::arm_file(file *f, bool make) {
    if (const auto it = files_.find(f); it != files_.end()) return it->second;
    if (!make || free_blocks_.empty()) {
        cpu_.kernel().error("emulated CPU: no kernel memory for another open file");
        return 0;
    }
    const std::uint32_t b = free_blocks_.back();
    free_blocks_.pop_back();
    const std::vector<std::uint8_t> zeros(kFileBlock, 0);
    cpu_.write_memory(b, zeros.data(), zeros.size());
    cpu_.write_u32(b + kFileOp, fops_from(f).arm);
    cpu_.write_u32(b + kFileFlags, f->f_flags);
    files_[f] = b;
    return b;
}

void ArmKernelExports::drop_file(file *f) {
    if (const auto it = files_.find(f); it != files_.end()) {
        free_blocks_.push_back(it->second);
        files_.erase(it);
    }
}

int ArmKernelExports::fop_open(inode *, file *f) {
    Fops &o = fops_from(f);
    ArmKernelExports &x = *o.self;
    const std::uint32_t b = x.arm_file(f, true);
    const auto r = static_cast<std::int32_t>(
        x.cpu_.call(x.cpu_.read_u32(o.arm + kFopsOpen), {b + kFileInode, b}));
    if (r < 0) x.drop_file(f);  // no release follows a failed open
    return r;
}

int ArmKernelExports::fop_release(inode *, file *f) {
    Fops &o = fops_from(f);
    ArmKernelExports &x = *o.self;
    const std::uint32_t b = x.arm_file(f, true);
    const auto r = static_cast<std::int32_t>(
        x.cpu_.call(x.cpu_.read_u32(o.arm + kFopsRelease), {b + kFileInode, b}));
    x.drop_file(f);
    return r;
}

long ArmKernelExports::read_or_write(file *f, std::uintptr_t buf, size_t n, long long *pos,
                                     std::uint32_t entry) {
    Fops &o = fops_from(f);
    ArmKernelExports &x = *o.self;
    const std::uint32_t b = x.arm_file(f, true);
    x.cpu_.write_memory(b + kFilePos, pos, 8);
    const auto r = static_cast<std::int32_t>(
        x.cpu_.call(x.cpu_.read_u32(o.arm + entry),
                    {b, static_cast<std::uint32_t>(buf), static_cast<std::uint32_t>(n), b + kFilePos}));
    x.cpu_.read_memory(b + kFilePos, pos, 8);
    return r;
}

long ArmKernelExports::fop_read(file *f, char *buf, size_t n, long long *pos) {
    return read_or_write(f, reinterpret_cast<std::uintptr_t>(buf), n, pos, kFopsRead);
}

long ArmKernelExports::fop_write(file *f, const char *buf, size_t n, long long *pos) {
    return read_or_write(f, reinterpret_cast<std::uintptr_t>(buf), n, pos, kFopsWrite);
}

int ArmKernelExports::fop_ioctl(inode *, file *f, unsigned cmd, unsigned long arg) {
    Fops &o = fops_from(f);
    ArmKernelExports &x = *o.self;
    const std::uint32_t b = x.arm_file(f, true);
    return static_cast<std::int32_t>(x.cpu_.call(x.cpu_.read_u32(o.arm + kFopsIoctl),
                                                 {b + kFileInode, b, cmd,
                                                  static_cast<std::uint32_t>(arg)}));
}

std::uint32_t ArmKernelExports::devfs_register(const Call &c) {
    Kernel &k = cpu_.kernel();
    if (c.arg(0) != 0) k.error("devfs_register under a directory is not modelled");
    const std::string name = cpu_.read_string(c.arg(1));
    const std::uint32_t ops = c.arg(6);
    const devfs_handle_t h = k.vfs().register_node(name.c_str(), c.arg(3), c.arg(4), c.arg(5),
                                                   ops != 0 ? fops_of(ops) : nullptr);
    if (h == nullptr) return 0;
    const std::uint32_t id = next_node_++;
    nodes_[id] = h;
    return id;
}

std::uint32_t ArmKernelExports::request_irq(const Call &c) {
    const unsigned irq = c.arg(0);
    auto h = std::make_unique<IrqHandler>(
        IrqHandler{&cpu_, c.arg(1), c.arg(4), c.arg(3) != 0 ? cpu_.read_string(c.arg(3)) : ""});
    // A null handler is refused by the kernel, as a null host handler is.
    const int r = cpu_.kernel().request_irq(irq, c.arg(1) != 0 ? &irq_entry : nullptr, c.arg(2),
                                            h->name.c_str(), h.get());
    if (r == 0) irqs_[irq] = std::move(h);
    return static_cast<std::uint32_t>(r);
}

std::uint32_t ArmKernelExports::free_irq(const Call &c) {
    const unsigned irq = c.arg(0);
    const auto it = irqs_.find(irq);
    if (it == irqs_.end()) {
        cpu_.kernel().free_irq(irq, nullptr);  // the kernel reports the line as not requested
        return 0;
    }
    // Another device id is the kernel's error to report, as with the host module.
    cpu_.kernel().free_irq(irq, it->second->dev_id == c.arg(1) ? it->second.get() : nullptr);
    irqs_.erase(it);
    return 0;
}

std::string format_arm_printk(const Call &c, unsigned first_vararg) {
    const std::string fmt = c.cpu->read_string(c.arg(0), 1024);
    unsigned next = first_vararg;
    std::string out;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out.push_back(fmt[i]);
            continue;
        }
        // A conversion: flags, width, precision, length, then the letter.
        std::size_t j = i + 1;
        while (j < fmt.size() && std::strchr("-+ #0", fmt[j]) != nullptr) ++j;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
        }
        std::string spec = fmt.substr(i, j - i);
        while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h')) ++j;  // all 32 bits here
        if (j >= fmt.size()) break;
        const char conv = fmt[j];
        char buf[64];
        switch (conv) {
            case 'd':
            case 'i':
                std::snprintf(buf, sizeof buf, (spec + "d").c_str(),
                              static_cast<int>(c.arg(next++)));
                out += buf;
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                std::snprintf(buf, sizeof buf, (spec + conv).c_str(), c.arg(next++));
                out += buf;
                break;
            case 'c':
                std::snprintf(buf, sizeof buf, (spec + "c").c_str(),
                              static_cast<int>(c.arg(next++)));
                out += buf;
                break;
            case 'p':
                std::snprintf(buf, sizeof buf, "%08x", c.arg(next++));
                out += buf;
                break;
            case 's': {
                const std::uint32_t p = c.arg(next++);
                const std::string s = p == 0 ? "<NULL>" : c.cpu->read_string(p, 1024);
                std::vector<char> big(s.size() + 64);
                std::snprintf(big.data(), big.size(), (spec + "s").c_str(), s.c_str());
                out += big.data();
                break;
            }
            case '%':
                out.push_back('%');
                break;
            default:
                out += spec;
                out.push_back(conv);
                break;
        }
        i = j;
    }
    return out;
}

}  // namespace sim
