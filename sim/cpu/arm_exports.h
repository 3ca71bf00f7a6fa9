// The kernel's exports as the terminal's ARM object calls them: each one a
// trap stub of the emulated CPU into the kernel model, its arguments and
// structures as the object's ABI lays them out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu/arm_cpu.h"
#include "kernel/kernel.h"
#include "platform/kernel.h"

namespace sim {

class ArmKernelExports {
  public:
    explicit ArmKernelExports(ArmCpu &cpu);
    ~ArmKernelExports();
    ArmKernelExports(const ArmKernelExports &) = delete;
    ArmKernelExports &operator=(const ArmKernelExports &) = delete;

    // The module these exports serve: its struct module in emulated memory
    // (what its file_operations' owner holds) and the kernel model's record
    // of it (what the VFS counts uses on).
    void set_module(std::uint32_t this_module, module *self) {
        this_module_ = this_module;
        self_ = self;
    }
    // Whether a host-side resource (an interrupt handler, file operations,
    // a thread's function) is one of the module's proxies.
    bool owns(const void *p) const;
    // The module's wait queues that still hold an entry (a queue is known
    // from its first use).
    std::vector<std::uint32_t> queues_with_entries() const;

  private:
    // An interrupt handler of the object, behind the kernel model's line.
    struct IrqHandler {
        ArmCpu *cpu;
        std::uint32_t handler;
        std::uint32_t dev_id;
        std::string name;
    };
    static void irq_entry(int irq, void *handler, pt_regs *regs);
    std::uint32_t request_irq(const ArmCpu::TrapCall &c);
    std::uint32_t free_irq(const ArmCpu::TrapCall &c);

    // The object's tasklets: the kernel model acts on the words of their
    // tasklet_structs in emulated memory (host memory it sees directly).
    TaskletFace tasklet_face_{};
    static void run_tasklet(void *tasklet, void *self);
    void *tasklet_words(std::uint32_t arm);

    // Wait queues of the object: 32-bit lists in its memory.
    void list_add(std::uint32_t entry, std::uint32_t head, bool tail);
    void list_del(std::uint32_t entry);
    void add_wait(std::uint32_t q, std::uint32_t w, bool exclusive);
    void wake_up(std::uint32_t q, unsigned mode, int nr_exclusive);
    // A wait entry for the current task on the stack below `sp`.
    std::uint32_t wait_entry_below(std::uint32_t sp);
    std::uint32_t sleep_on_timeout(const ArmCpu::TrapCall &c);
    std::uint32_t wait_for_completion(const ArmCpu::TrapCall &c);
    std::uint32_t kernel_thread(const ArmCpu::TrapCall &c);

    // The object's file_operations as the VFS calls them: host operations
    // whose entries call the object's on the CPU, each open file's struct
    // file and inode in emulated memory.
    struct Fops {
        file_operations host{};  // first: the VFS's f_op points here
        ArmKernelExports *self;
        std::uint32_t arm;
    };
    static_assert(std::is_standard_layout_v<file_operations>);
    file_operations *fops_of(std::uint32_t arm);
    static Fops &fops_from(file *f);
    std::uint32_t arm_file(file *f, bool make);
    void drop_file(file *f);
    static int fop_open(inode *i, file *f);
    static int fop_release(inode *i, file *f);
    // The user buffer's address is the user's (32-bit) address.
    static long read_or_write(file *f, std::uintptr_t buf, size_t n, long long *pos,
                              std::uint32_t entry);
    static long fop_read(file *f, char *buf, size_t n, long long *pos);
    static long fop_write(file *f, const char *buf, size_t n, long long *pos);
    static int fop_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg);
    std::uint32_t devfs_register(const ArmCpu::TrapCall &c);
    static int thread_marker(void *);

    ArmCpu &cpu_;
    std::uint32_t this_module_ = 0;
    module *self_ = nullptr;
    std::map<std::uint32_t, std::unique_ptr<Fops>> fops_;
    std::map<const file *, std::uint32_t> files_;  // host file -> its emulated block
    std::vector<std::uint32_t> free_blocks_;
    std::map<std::uint32_t, devfs_handle_t> nodes_;  // handle given to the object -> the VFS's
    std::uint32_t next_node_ = 1;
    std::map<unsigned, std::unique_ptr<IrqHandler>> irqs_;
    std::set<std::uint32_t> queues_;  // the object's wait queues seen so far
};

// printk's formatting over the object's arguments: %d %i %u %x %X %c %s %p %%,
// with flags, width, precision and the l modifier (all 32 bits on ARM).
std::string format_arm_printk(const ArmCpu::TrapCall &c, unsigned first_vararg);

}  // namespace sim
