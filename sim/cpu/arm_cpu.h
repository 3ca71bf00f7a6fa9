// The ISA-level CPU of the virtual terminal: an emulated ARMv4T core
// (the Unicorn engine) that executes the terminal's module object against
// the same kernel model, SoC and board as the host module.
//
// - Emulated memory: kernel RAM (the task unions, each an 8 KiB kernel stack
//   with its task structure at the base, so `current` is sp & ~8191), a stub
//   page, a data-export page backed by host memory, and what the loader maps
//   for the module.
// - The SoC's register window is MMIO that lands on the register bus.
// - Every kernel export is a trap stub. A trap that cannot sleep is handled
//   inside the emulator's code hook (arguments from r0-r3 and the stack, the
//   model called, r0 written, PC = LR). A trap that may sleep stops the
//   emulator first; the model's service runs outside it, so a context switch
//   happens with no emulator active (the emulator is never entered from one
//   of its own hooks).
// - Each instruction costs simulated time (one FCLK cycle by default). Events
//   that fall due run at the instruction boundary where their time is
//   reached; an interrupt is taken at the first boundary where the CPSR I bit
//   is clear and the kernel has interrupt work: the emulator stops there
//   (that instruction not yet executed) and the kernel's own entry and exit
//   run, the handler executed by this CPU.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/arm_task_layout.h"

struct uc_struct;
struct uc_context;

namespace sim {

class Kernel;
struct Task;

struct ArmCpuOptions {
    // Instruction rate: one instruction per FCLK cycle at 200 MHz (5 ns), the
    // ARM920T's clock on this board. A cache miss or an interlock is not
    // modelled: every instruction costs one cycle.
    std::uint64_t instruction_hz = 200'000'000;
    enum class Model { Ti925t, Sa1100 } model = Model::Ti925t;
};

class ArmCpu {
  public:
    // The emulated address space (the kernel's virtual addresses).
    static constexpr std::uint32_t kKernelRam = 0xC0000000u;  // task unions
    static constexpr std::uint32_t kKernelRamSize = 0x00400000u;
    static constexpr std::uint32_t kTaskUnion = 8192;
    // The resource limits written into each task structure (its rlim).
    static const std::array<std::uint32_t, ArmTaskLayout::rlim_size / 4> kTaskLimits;
    static constexpr std::uint32_t kStubs = 0xC0400000u;  // one 4-byte stub per trap
    static constexpr std::uint32_t kStubsSize = 0x1000u;
    static constexpr std::uint32_t kData = 0xC0401000u;  // data exports
    static constexpr std::uint32_t kDataSize = 0x1000u;
    // Kernel memory the exports hand the module (struct file, inode).
    static constexpr std::uint32_t kKernelHeap = 0xC0500000u;
    static constexpr std::uint32_t kKernelHeapSize = 0x00010000u;
    // Modules go where 2.4 ARM's vmalloc puts them, above the direct map of
    // the terminal's 64 MiB (insmod's kArmVmallocStart): beyond a branch's
    // 32 MiB from the kernel's text (the stubs), so that a module's calls of
    // the kernel go through the PLT entries insmod makes, as on the terminal.
    static constexpr std::uint32_t kModules = 0xC4800000u;

    // A trap's arguments as the APCS passes them: r0-r3, then the stack.
    struct TrapCall {
        std::array<std::uint32_t, 4> r{};
        std::uint32_t sp = 0;
        std::uint32_t lr = 0;
        ArmCpu *cpu = nullptr;
        std::uint32_t arg(unsigned n) const;
    };
    // The value returned in r0.
    using TrapFn = std::function<std::uint32_t(const TrapCall &)>;
    enum class TrapKind {
        Inline,  // handled inside the emulator: must not sleep or run module code
        Leaves,  // handled with the emulator stopped: may sleep, may run module code
    };

    explicit ArmCpu(Kernel &kernel, ArmCpuOptions options = {});
    ~ArmCpu();
    ArmCpu(const ArmCpu &) = delete;
    ArmCpu &operator=(const ArmCpu &) = delete;

    Kernel &kernel() { return kernel_; }
    const ArmCpuOptions &options() const { return options_; }

    // ---- memory ----
    // Zeroed RAM; base and size in whole 4 KiB pages.
    void map_ram(std::uint32_t base, std::uint32_t size);
    // Zeroed RAM the host sees too (the module's image): returns its host address.
    std::uint8_t *map_shared_ram(std::uint32_t base, std::uint32_t size);
    // MMIO onto the SoC's register bus (32-bit accesses only).
    void map_registers(std::uint32_t base, std::uint32_t size);
    // The register window of the S3C2410 as the kernel maps it: every 16 MiB
    // page the bus has a block in.
    void map_soc_registers();
    void write_memory(std::uint32_t addr, const void *src, std::size_t n);
    void read_memory(std::uint32_t addr, void *dst, std::size_t n) const;
    std::uint32_t read_u32(std::uint32_t addr) const;
    void write_u32(std::uint32_t addr, std::uint32_t value);
    std::string read_string(std::uint32_t addr, std::size_t max = 256) const;
    // Where the host sees n bytes at addr of host-backed RAM (kernel RAM,
    // kernel memory, the module's image), or null; and back, or 0.
    std::uint8_t *host_memory(std::uint32_t addr, std::size_t n) const {
        return host_address(addr, n);
    }
    std::uint32_t emulated_address(const void *host) const;

    // ---- exports ----
    std::uint32_t add_trap(const std::string &name, TrapKind kind, TrapFn fn);
    // A data export of `size` bytes in the data page; `refresh` runs before
    // the module's code runs, to keep the value current.
    std::uint32_t add_data(const std::string &name, std::uint32_t size,
                           std::function<void(std::uint8_t *)> refresh = {});
    // The address of an export, or 0.
    std::uint32_t export_address(const std::string &name) const;
    const std::map<std::string, std::uint32_t> &exports() const { return exports_; }

    // Runs after every return from the emulator, before the model acts on
    // what stopped it: for mirrors of module memory the model reads.
    void add_leave_hook(std::function<void()> fn) { leave_hooks_.push_back(std::move(fn)); }

    // ---- running module code ----
    // Calls the function at `fn` in the current kernel context (a process
    // context on its own task union, or an interrupt on the stack it came in
    // on) and runs until it returns; returns r0. Never from inside a hook.
    std::uint32_t call(std::uint32_t fn, std::span<const std::uint32_t> args = {});
    std::uint32_t call(std::uint32_t fn, std::initializer_list<std::uint32_t> args) {
        return call(fn, std::span<const std::uint32_t>(args.begin(), args.size()));
    }

    // The task structure of a kernel task in emulated memory (allocated with
    // its union at first use), and back.
    std::uint32_t task_address(Task &t);
    Task *task_at(std::uint32_t task_struct_addr) const;

    // ---- observation ----
    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t emulator_entries() const { return entries_; }
    // Traps by name: how often each was called.
    std::uint64_t trap_count(const std::string &name) const;
    // Called at every instruction boundary of module code (before the
    // instruction runs) when set: for tests and the race finder.
    std::function<void(std::uint32_t pc)> on_instruction;
    // Whether the instruction `on_instruction` is called for will execute:
    // its condition field against the flags as they are now.
    bool condition_passes(std::uint32_t word);

    // ---- a debugger (the gdb server) ----
    class Debugger {
      public:
        virtual ~Debugger() = default;
        // At a boundary while the debugger's flag is up: true stops there,
        // that instruction not yet executed and not yet charged.
        virtual bool wants_stop(ArmCpu &cpu, std::uint32_t pc) = 0;
        // The emulator has stopped for the debugger (simulated time stands
        // still); returning resumes at the PC as the debugger left it.
        virtual void stopped(ArmCpu &cpu) = 0;
        // This CPU is going away (its module image unloaded).
        virtual void gone(ArmCpu &cpu) = 0;
    };
    // `active` is read at every boundary: only while it is set is the
    // debugger asked anything.
    void set_debugger(Debugger *debugger, const std::atomic<bool> *active);
    // From a memory hook of the debugger's: stop once this access is done.
    void request_debug_stop();
    uc_struct *engine() { return uc_; }
    // The kernel contexts with module code on their stack: the one stopped
    // for the debugger (`saved` null, its registers the engine's) and each
    // call suspended outside the emulator (its registers as saved there).
    struct DebugContext {
        std::uint32_t id;  // the task union's number + 2
        Task *task;
        uc_context *saved;
    };
    std::vector<DebugContext> debug_contexts();
    // The CPSR as the engine will see it, after a debugger changed registers.
    void forget_cpsr() { cpsr_known_ = false; }

    // Internal: the engine's callbacks.
    [[gnu::always_inline]] void on_code(std::uint32_t addr);
    [[gnu::noinline]] void on_stub(std::uint32_t addr);
    [[gnu::noinline]] void on_boundary(std::uint32_t addr);
    [[gnu::noinline]] void on_debug_code(std::uint32_t addr);
    std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size);
    void on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value);
    void note_fault(const std::string &what);

  private:
    struct Trap {
        std::string name;
        TrapKind kind;
        TrapFn fn;
        std::uint64_t count = 0;
    };
    struct DataExport {
        std::uint32_t offset;
        std::function<void(std::uint8_t *)> refresh;
    };
    // One task's emulated side.
    struct TaskSide {
        std::uint32_t union_base = 0;
        std::uint8_t *host = nullptr;  // the union in host memory (kernel RAM)
        // Saved register sets of the calls of this task that are suspended
        // outside the emulator, innermost last.
        std::vector<uc_context *> saved;
        std::vector<std::uint32_t> saved_sp;
    };
    enum class Stop { None, Returned, Trap, Interrupt, Fault, Debug };
    struct MmioRegion;

    TaskSide &side_of(Task &t);
    std::uint32_t free_union();
    void advance(std::uint64_t picoseconds);
    void fail(const std::string &what);
    // The call's registers, and the CPSR, in one batch.
    TrapCall read_trap_call(std::uint32_t &cpsr);
    // The kernel's task fields into the emulated task structure (state,
    // sigpending, addr_limit, pending signals), and what the module writes
    // back (state, sigpending, blocked, comm). comm, blocked and the
    // resource limits are written into the emulated structure once, when its
    // union is made.
    void push_task_fields(Task &t);
    void pull_task_state(Task &t);
    // The CPSR: read fresh while the emulator runs; outside it, as last read
    // or written (a CPSR write costs the engine a rebuild of its state
    // flags, and most calls find the mode they want already set).
    std::uint32_t cpsr();
    void set_cpsr(std::uint32_t value);
    bool cpsr_masked() { return (cpsr() & 0x80u) != 0; }
    void set_cpsr_masked(bool masked);
    std::uint32_t cpsr_ = 0;
    bool cpsr_known_ = false;  // cpsr_ holds the engine's CPSR (outside the emulator)
    void refresh_data();
    std::uint32_t reg(int id) const;
    void set_reg(int id, std::uint32_t value);

    Kernel &kernel_;
    ArmCpuOptions options_;
    uc_struct *uc_ = nullptr;
    std::uint64_t ps_per_instruction_;
    // Simulated time the emulator has taken and not yet handed to the event
    // queue (below 1000 whenever the queue's now is read outside the hooks).
    std::uint64_t ps_pending_ = 0;
    // ps_pending_ at or past this makes a boundary look (an event due, an
    // interrupt, the observer); kept by update_due().
    std::uint64_t ps_due_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t entries_ = 0;
    int in_emulator_ = 0;  // > 0 while uc_emu_start runs
    Stop stop_ = Stop::None;
    std::size_t stop_trap_ = 0;
    std::string fault_;

    std::vector<Trap> traps_;
    std::map<std::string, std::uint32_t> exports_;
    std::vector<DataExport> data_;
    std::uint32_t data_used_ = 0;
    std::uint8_t *data_page_ = nullptr;  // host memory behind kData
    std::uint32_t return_stub_ = 0;
    std::vector<std::unique_ptr<MmioRegion>> regions_;
    std::vector<std::unique_ptr<std::uint8_t, void (*)(void *)>> shared_;
    struct HostRam {
        std::uint32_t base, size;
        std::uint8_t *host;
    };
    std::vector<HostRam> host_ram_;
    // The host address of n bytes at addr in host-backed RAM, or null.
    std::uint8_t *host_address(std::uint32_t addr, std::size_t n) const;
    std::vector<std::function<void()>> leave_hooks_;
    // The boundary an interrupt stop resumes at: its hook is not reported twice.
    std::uint32_t resumed_at_ = 1;
    // The instruction count at the last interrupt entry.
    std::uint64_t entered_at_ = ~std::uint64_t{0};
    // Whether the kernel has interrupt work, as last asked. While the
    // emulator runs that changes only through the hooks (events falling due,
    // register accesses, traps, the instruction observer), and each asks
    // again after acting, so the boundary test need not ask the kernel.
    bool irq_work_ = false;
    void recheck_irq_work();
    void update_due();
    // Hands the time taken since the last look to the event queue.
    void settle_time();
    // Moves simulated time to `target_ns`, running the events due by then.
    [[gnu::always_inline]] void run_events_until(std::int64_t target_ns);
    [[gnu::noinline]] void run_due_events(std::int64_t target_ns);

    Debugger *debugger_ = nullptr;
    static const std::atomic<bool> kNoDebugger;
    const std::atomic<bool> *debug_active_ = &kNoDebugger;
    // The boundary a debug stop resumes at: not stopped at twice.
    std::uint32_t debug_resumed_at_ = 1;
    Task *debug_stopped_ = nullptr;  // the context of the present debug stop
    [[gnu::noinline]] bool debug_boundary(std::uint32_t addr);

    std::unordered_map<const Task *, TaskSide> sides_;
    // The suspended call whose registers only the engine holds (its context
    // not yet saved): saved before another call writes the engine's.
    struct Held {
        TaskSide *side = nullptr;
        std::size_t depth = 0;
    };
    Held held_;
    void save_held();
    const Task *last_task_ = nullptr;  // the last side_of() lookup
    TaskSide *last_side_ = nullptr;
    std::map<std::uint32_t, Task *> by_union_;
    std::uint32_t next_union_ = kKernelRam;
    std::vector<std::uint32_t> free_unions_;  // of exited tasks, the lowest last
};

}  // namespace sim
