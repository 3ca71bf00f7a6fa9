#include "cpu/arm_cpu.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "platform/regs.h"
#include "soc/s3c2410.h"

namespace sim {

namespace {

// Every stub is the return of a kernel function on 2.4 ARM: an inline trap's
// hook does the service and the stub's own instruction takes the caller
// back (no PC write from the hook, which would make the engine leave its
// execution loop and come in again).
constexpr std::uint32_t kReturnToCaller = 0xE1A0F00Eu;  // mov pc, lr
constexpr std::uint32_t kCpsrI = 0x80u;
constexpr std::uint32_t kCpsrF = 0x40u;
constexpr std::uint32_t kModeSvc = 0x13u;
constexpr std::size_t kPage = 0x1000;

// The engine's callbacks, back into the CPU object.
void code_hook(uc_engine *, std::uint64_t addr, std::uint32_t, void *self) {
    static_cast<ArmCpu *>(self)->on_code(static_cast<std::uint32_t>(addr));
}


std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

void check(uc_err e, const char *what) {
    if (e != UC_ERR_OK) {
        std::fprintf(stderr, "emulated CPU: %s: %s\n", what, uc_strerror(e));
        std::abort();
    }
}

}  // namespace

struct ArmCpu::MmioRegion {
    ArmCpu *cpu;
    std::uint32_t base;
    static std::uint64_t read(uc_engine *, std::uint64_t offset, unsigned size, void *region) {
        auto *r = static_cast<MmioRegion *>(region);
        return r->cpu->on_mmio_read(r->base + static_cast<std::uint32_t>(offset), size);
    }
    static void write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value,
                      void *region) {
        auto *r = static_cast<MmioRegion *>(region);
        r->cpu->on_mmio_write(r->base + static_cast<std::uint32_t>(offset), size, value);
    }
};

std::uint32_t ArmCpu::TrapCall::arg(unsigned n) const {
    return n < 4 ? r[n] : cpu->read_u32(sp + 4 * (n - 4));
}

struct MemFaultHook {
    static bool fault(uc_engine *uc, uc_mem_type type, std::uint64_t addr, int size, std::int64_t,
                      void *self) {
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        const char *what = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write"
                           : type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT
                               ? "instruction fetch"
                               : "read";
        static_cast<ArmCpu *>(self)->note_fault(std::string("unable to handle kernel paging request: ") +
                                                what + " of " + std::to_string(size) +
                                                " bytes at " + hex(addr) + ", pc " + hex(pc));
        return false;
    }
};

ArmCpu::ArmCpu(Kernel &kernel, ArmCpuOptions options)
    : kernel_(kernel),
      options_(options),
      ps_per_instruction_(1'000'000'000'000ull / options.instruction_hz) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
    // The model before any memory is mapped.
    check(uc_ctl_set_cpu_model(uc_, options.model == ArmCpuOptions::Model::Ti925t
                                        ? UC_CPU_ARM_TI925T
                                        : UC_CPU_ARM_SA1100),
          "cpu model");
    // Host memory behind the kernel's RAM: the model reads and writes task
    // fields and wait entries there directly (no code lives in it).
    map_shared_ram(kKernelRam, kKernelRamSize);
    map_shared_ram(kKernelHeap, kKernelHeapSize);
    check(uc_mem_map(uc_, kStubs, kStubsSize, UC_PROT_READ | UC_PROT_EXEC), "stubs");
    std::vector<std::uint32_t> stubs(kStubsSize / 4, kReturnToCaller);
    check(uc_mem_write(uc_, kStubs, stubs.data(), kStubsSize), "stubs");
    data_page_ = static_cast<std::uint8_t *>(std::aligned_alloc(kPage, kDataSize));
    std::memset(data_page_, 0, kDataSize);
    check(uc_mem_map_ptr(uc_, kData, kDataSize, UC_PROT_READ | UC_PROT_WRITE, data_page_),
          "data exports");
    // No exit address: the emulator stops only through our hooks. (Without
    // this, Unicorn 2.0.1 looks up and invalidates the code at the `until`
    // address after every run: a TLB refill or a page walk per entry.)
    check(uc_ctl_exits_enable(uc_), "exits");
    // The address module calls return to: stub 0.
    traps_.push_back({"(return)", TrapKind::Inline, {}, 0});
    return_stub_ = kStubs;
    // Every hook before the first run: translated blocks are cached.
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&code_hook), this, 1, 0),
          "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&MemFaultHook::fault),
                      this, 1, 0),
          "fault hook");
}

const std::atomic<bool> ArmCpu::kNoDebugger{false};

ArmCpu::~ArmCpu() {
    if (debugger_ != nullptr) debugger_->gone(*this);
    for (auto &[task, side] : sides_)
        for (uc_context *c : side.saved) uc_context_free(c);
    uc_close(uc_);
    std::free(data_page_);
}

// ---- memory -------------------------------------------------------------------------

void ArmCpu::map_ram(std::uint32_t base, std::uint32_t size) {
    check(uc_mem_map(uc_, base, size, UC_PROT_ALL), "RAM");
}

std::uint8_t *ArmCpu::map_shared_ram(std::uint32_t base, std::uint32_t size) {
    auto *mem = static_cast<std::uint8_t *>(std::aligned_alloc(kPage, size));
    std::memset(mem, 0, size);
    shared_.emplace_back(mem, &std::free);
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, mem), "shared RAM");
    host_ram_.push_back({base, size, mem});
    return mem;
}

void ArmCpu::map_registers(std::uint32_t base, std::uint32_t size) {
    regions_.push_back(std::make_unique<MmioRegion>(MmioRegion{this, base}));
    check(uc_mmio_map(uc_, base, size, &MmioRegion::read, regions_.back().get(),
                      &MmioRegion::write, regions_.back().get()),
          "register window");
}

void ArmCpu::map_soc_registers() {
    for (unsigned long base :
         {regs::INTC_BASE, regs::PWM_BASE, regs::WDT_BASE, regs::IIC_BASE, regs::GPIO_BASE})
        map_registers(static_cast<std::uint32_t>(base) & 0xFF000000u, 0x01000000u);
}

std::uint8_t *ArmCpu::host_address(std::uint32_t addr, std::size_t n) const {
    for (const HostRam &r : host_ram_)
        if (addr - r.base < r.size && n <= r.size - (addr - r.base)) return r.host + (addr - r.base);
    return nullptr;
}

std::uint32_t ArmCpu::emulated_address(const void *host) const {
    const auto *p = static_cast<const std::uint8_t *>(host);
    for (const HostRam &r : host_ram_)
        if (p >= r.host && p < r.host + r.size) return r.base + static_cast<std::uint32_t>(p - r.host);
    return 0;
}

// Host-backed RAM directly: the model's writes there are data (task fields,
// wait entries, the object's variables), never code, so the engine need not
// see them to drop translations.
void ArmCpu::write_memory(std::uint32_t addr, const void *src, std::size_t n) {
    if (std::uint8_t *p = host_address(addr, n); p != nullptr)
        std::memcpy(p, src, n);
    else
        check(uc_mem_write(uc_, addr, src, n), "memory write");
}

void ArmCpu::read_memory(std::uint32_t addr, void *dst, std::size_t n) const {
    if (const std::uint8_t *p = host_address(addr, n); p != nullptr)
        std::memcpy(dst, p, n);
    else
        check(uc_mem_read(uc_, addr, dst, n), "memory read");
}

std::uint32_t ArmCpu::read_u32(std::uint32_t addr) const {
    std::uint32_t v = 0;
    read_memory(addr, &v, 4);
    return v;
}

void ArmCpu::write_u32(std::uint32_t addr, std::uint32_t value) { write_memory(addr, &value, 4); }

std::string ArmCpu::read_string(std::uint32_t addr, std::size_t max) const {
    std::string s;
    for (std::size_t i = 0; i < max; ++i) {
        char c = 0;
        if (uc_mem_read(uc_, addr + i, &c, 1) != UC_ERR_OK || c == 0) break;
        s.push_back(c);
    }
    return s;
}

// ---- exports --------------------------------------------------------------------------

std::uint32_t ArmCpu::add_trap(const std::string &name, TrapKind kind, TrapFn fn) {
    if (traps_.size() >= kStubsSize / 4) {
        std::fprintf(stderr, "emulated CPU: no room for trap %s\n", name.c_str());
        std::abort();
    }
    const std::uint32_t addr = kStubs + 4 * static_cast<std::uint32_t>(traps_.size());
    traps_.push_back({name, kind, std::move(fn), 0});
    exports_[name] = addr;
    return addr;
}

std::uint32_t ArmCpu::add_data(const std::string &name, std::uint32_t size,
                               std::function<void(std::uint8_t *)> refresh) {
    const std::uint32_t offset = (data_used_ + 3) & ~3u;
    if (offset + size > kDataSize) {
        std::fprintf(stderr, "emulated CPU: no room for data export %s\n", name.c_str());
        std::abort();
    }
    data_used_ = offset + size;
    data_.push_back({offset, std::move(refresh)});
    exports_[name] = kData + offset;
    return kData + offset;
}

std::uint32_t ArmCpu::export_address(const std::string &name) const {
    const auto it = exports_.find(name);
    return it == exports_.end() ? 0 : it->second;
}

std::uint64_t ArmCpu::trap_count(const std::string &name) const {
    for (const Trap &t : traps_)
        if (t.name == name) return t.count;
    return 0;
}

void ArmCpu::refresh_data() {
    for (DataExport &d : data_)
        if (d.refresh) d.refresh(data_page_ + d.offset);
}

// ---- tasks ------------------------------------------------------------------------------

// The resource limits every task starts with, as a 2.4 init task has them
// (cur, max of CPU, FSIZE, DATA, STACK, CORE, RSS, NPROC, NOFILE, MEMLOCK, AS,
// LOCKS; RLIM_INFINITY ~0): the kernel model keeps none, but a store of the
// module's that misses its member would land on them.
const std::array<std::uint32_t, ArmTaskLayout::rlim_size / 4> ArmCpu::kTaskLimits = {
    ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 8u << 20, ~0u, 0, ~0u, ~0u, ~0u,
    0,   0,   1024, 1024, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};

ArmCpu::TaskSide &ArmCpu::side_of(Task &t) {
    if (&t == last_task_) return *last_side_;
    auto it = sides_.find(&t);
    if (it != sides_.end()) {
        last_task_ = &t;
        last_side_ = &it->second;  // the map's nodes stay where they are
        return it->second;
    }
    TaskSide side;
    side.union_base = free_union();
    by_union_[side.union_base] = &t;
    side.host = host_address(side.union_base, kTaskUnion);
    TaskSide &made = sides_.emplace(&t, std::move(side)).first->second;
    write_memory(made.union_base + ArmTaskLayout::comm, t.ts.comm, ArmTaskLayout::comm_size);
    write_memory(made.union_base + ArmTaskLayout::blocked, t.ts.blocked.sig, 8);
    write_memory(made.union_base + ArmTaskLayout::rlim, kTaskLimits.data(), ArmTaskLayout::rlim_size);
    return made;
}

// Fresh unions first; once they are all given out, those of tasks that have
// exited are taken back (their stacks are dead, as a reaped task's are), the
// lowest first, so a long run of short-lived processes never runs out.
std::uint32_t ArmCpu::free_union() {
    if (next_union_ + kTaskUnion <= kKernelRam + kKernelRamSize) {
        const std::uint32_t base = next_union_;
        next_union_ += kTaskUnion;
        return base;
    }
    if (free_unions_.empty()) {
        for (auto it = by_union_.rbegin(); it != by_union_.rend(); ++it) {
            Task *t = it->second;
            if (!t->exited) continue;
            TaskSide &side = sides_.at(t);
            for (uc_context *c : side.saved) uc_context_free(c);
            std::memset(side.host, 0, kTaskUnion);
            free_unions_.push_back(it->first);
            if (held_.side == &side) held_.side = nullptr;  // its frames are dead
            sides_.erase(t);
        }
        for (std::uint32_t base : free_unions_) by_union_.erase(base);
        last_task_ = nullptr;
        last_side_ = nullptr;
    }
    if (free_unions_.empty()) {
        std::fprintf(stderr, "emulated CPU: out of task unions (%u tasks alive)\n",
                     static_cast<unsigned>(by_union_.size()));
        std::abort();
    }
    const std::uint32_t base = free_unions_.back();
    free_unions_.pop_back();
    return base;
}

std::uint32_t ArmCpu::task_address(Task &t) {
    TaskSide &side = side_of(t);
    push_task_fields(t);
    return side.union_base;
}

Task *ArmCpu::task_at(std::uint32_t addr) const {
    const auto it = by_union_.find(addr);
    return it == by_union_.end() ? nullptr : it->second;
}

namespace {
// A word of a task structure in host memory (the emulated CPU is little-endian like the host).
void put_word(std::uint8_t *task, std::uint32_t offset, std::uint32_t value) {
    std::memcpy(task + offset, &value, 4);
}
std::uint32_t get_word(const std::uint8_t *task, std::uint32_t offset) {
    std::uint32_t v;
    std::memcpy(&v, task + offset, 4);
    return v;
}
}  // namespace

// The task unions are kernel RAM, host memory: these run at every trap and
// interrupt, so they go to it directly.
void ArmCpu::push_task_fields(Task &t) {
    std::uint8_t *const task = side_of(t).host;
    put_word(task, ArmTaskLayout::state, static_cast<std::uint32_t>(t.ts.state));
    put_word(task, ArmTaskLayout::sigpending, static_cast<std::uint32_t>(t.ts.sigpending));
    // 2.4 ARM's KERNEL_DS is 0 (the whole space), the model's is ~0.
    const unsigned long limit = t.ts.addr_limit == ~0UL ? 0 : t.ts.addr_limit;
    put_word(task, ArmTaskLayout::addr_limit, static_cast<std::uint32_t>(limit));
    put_word(task, ArmTaskLayout::pending_signal, static_cast<std::uint32_t>(t.ts.pending.sig[0]));
    put_word(task, ArmTaskLayout::pending_signal + 4,
             static_cast<std::uint32_t>(t.ts.pending.sig[1]));
}

void ArmCpu::pull_task_state(Task &t) {
    // The module sets the state (set_current_state), may recompute sigpending
    // after changing blocked (a thread taking signals), and names itself.
    const std::uint8_t *const task = side_of(t).host;
    t.ts.state = static_cast<std::int32_t>(get_word(task, ArmTaskLayout::state));
    t.ts.sigpending = static_cast<int>(get_word(task, ArmTaskLayout::sigpending));
    t.ts.blocked.sig[0] = get_word(task, ArmTaskLayout::blocked);
    t.ts.blocked.sig[1] = get_word(task, ArmTaskLayout::blocked + 4);
    std::memcpy(t.ts.comm, task + ArmTaskLayout::comm, ArmTaskLayout::comm_size);
    t.ts.comm[ArmTaskLayout::comm_size - 1] = 0;
}

// ---- registers --------------------------------------------------------------------------

std::uint32_t ArmCpu::reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void ArmCpu::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

bool ArmCpu::condition_passes(std::uint32_t word) {
    const std::uint32_t cond = word >> 28;
    if (cond >= 0xE) return true;  // always (and the unconditional space)
    const std::uint32_t f = cpsr();
    const bool n = (f >> 31) & 1, z = (f >> 30) & 1, c = (f >> 29) & 1, v = (f >> 28) & 1;
    bool pass = false;
    switch (cond >> 1) {
        case 0: pass = z; break;
        case 1: pass = c; break;
        case 2: pass = n; break;
        case 3: pass = v; break;
        case 4: pass = c && !z; break;
        case 5: pass = n == v; break;
        case 6: pass = !z && n == v; break;
    }
    return (cond & 1) != 0 ? !pass : pass;
}

std::uint32_t ArmCpu::cpsr() {
    if (in_emulator_ > 0) return reg(UC_ARM_REG_CPSR);  // the code may have changed it
    if (!cpsr_known_) {
        cpsr_ = reg(UC_ARM_REG_CPSR);
        cpsr_known_ = true;
    }
    return cpsr_;
}

void ArmCpu::set_cpsr(std::uint32_t value) {
    if (in_emulator_ == 0 && cpsr_known_ && cpsr_ == value) return;
    set_reg(UC_ARM_REG_CPSR, value);
    if (in_emulator_ == 0) {
        cpsr_ = value;
        cpsr_known_ = true;
    }
}

void ArmCpu::set_cpsr_masked(bool masked) {
    const std::uint32_t was = cpsr();
    set_cpsr(masked ? (was | kCpsrI) : (was & ~kCpsrI));
}

ArmCpu::TrapCall ArmCpu::read_trap_call(std::uint32_t &cpsr) {
    TrapCall c;
    c.cpu = this;
    // One call into the engine for the seven.
    int ids[7] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                  UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_CPSR};
    void *ptrs[7] = {&c.r[0], &c.r[1], &c.r[2], &c.r[3], &c.sp, &c.lr, &cpsr};
    uc_reg_read_batch(uc_, ids, ptrs, 7);
    return c;
}

// ---- time -------------------------------------------------------------------------------

void ArmCpu::advance(std::uint64_t picoseconds) {
    ps_pending_ += picoseconds;
    if (ps_pending_ < 1000) return;
    const Time ns = static_cast<Time>(ps_pending_ / 1000);
    ps_pending_ %= 1000;
    // Hardware events at their own time, between two instructions.
    run_events_until(kernel_.events().now() + ns);
}

void ArmCpu::settle_time() {
    if (ps_pending_ < 1000) return;
    const Time ns = static_cast<Time>(ps_pending_ / 1000);
    ps_pending_ %= 1000;
    // Nothing falls due in the time the boundaries took without looking:
    // ps_due_ sent them here before.
    kernel_.events().set_now(kernel_.events().now() + ns);
}

void ArmCpu::update_due() {
    if (irq_work_ || on_instruction) {
        ps_due_ = 0;  // every boundary looks
        return;
    }
    const EventQueue &ev = kernel_.events();
    const Time gap = ev.next_time() - ev.now();
    // Far enough that no run reaches it (kNever among them): never due.
    constexpr Time kFar = static_cast<Time>(~std::uint64_t{0} / 2000);
    ps_due_ = gap >= kFar ? ~std::uint64_t{0} : static_cast<std::uint64_t>(gap) * 1000;
}

inline void ArmCpu::run_events_until(Time target) {
    EventQueue &ev = kernel_.events();
    // Most boundaries have nothing due: only the queue's kept next time read.
    if (target >= ev.next_time()) [[unlikely]]
        run_due_events(target);
    else
        ev.set_now(target);
}

void ArmCpu::run_due_events(Time target) {
    EventQueue &ev = kernel_.events();
    while (ev.run_next(target)) {
    }
    ev.set_now(target);
    recheck_irq_work();
}

void ArmCpu::recheck_irq_work() {
    irq_work_ = kernel_.interrupt_pending();
    update_due();
}

void ArmCpu::fail(const std::string &what) { kernel_.error("emulated CPU: " + what); }

void ArmCpu::note_fault(const std::string &what) {
    if (fault_.empty()) fault_ = what;
}

// ---- the hooks --------------------------------------------------------------------------

void ArmCpu::set_debugger(Debugger *debugger, const std::atomic<bool> *active) {
    debugger_ = debugger;
    debug_active_ = debugger != nullptr && active != nullptr ? active : &kNoDebugger;
}

void ArmCpu::request_debug_stop() {
    stop_ = Stop::Debug;
    uc_emu_stop(uc_);
}

std::vector<ArmCpu::DebugContext> ArmCpu::debug_contexts() {
    std::vector<DebugContext> out;
    // Outside a stop the engine may hold a suspended call's registers.
    if (debug_stopped_ == nullptr) save_held();
    for (const auto &[base, task] : by_union_) {
        const std::uint32_t id = (base - kKernelRam) / kTaskUnion + 2;
        if (task == debug_stopped_)
            out.push_back({id, task, nullptr});
        else if (const TaskSide &side = sides_.at(task); !side.saved_sp.empty() && !task->exited)
            out.push_back({id, task, side.saved[side.saved_sp.size() - 1]});
    }
    return out;
}

// True when the emulator is to stop at this boundary for the debugger.
bool ArmCpu::debug_boundary(std::uint32_t addr) {
    // A stop asked for by a memory hook: the engine may run on to the next
    // boundary; nothing more runs or is charged.
    if (stop_ == Stop::Debug) {
        uc_emu_stop(uc_);
        return true;
    }
    if (addr == debug_resumed_at_) {
        debug_resumed_at_ = 1;
        return false;
    }
    if (debugger_ == nullptr) return false;
    if (!debugger_->wants_stop(*this, addr)) return false;
    stop_ = Stop::Debug;
    uc_emu_stop(uc_);
    return true;
}

// Most boundaries only count: their time is added up here and handed to
// the event queue when something looks at it (a trap, a register access,
// a stop) or when an event falls due; ps_due_ is where the next event's
// time lies from the queue's now (0 while every boundary must look).
inline void ArmCpu::on_code(std::uint32_t addr) {
    if (debug_active_->load(std::memory_order_relaxed)) [[unlikely]] {
        on_debug_code(addr);
        return;
    }
    if (addr - kStubs < kStubsSize) [[unlikely]] {
        on_stub(addr);
        return;
    }
    const std::uint64_t ps = ps_pending_ + ps_per_instruction_;
    if (ps >= ps_due_) [[unlikely]] {
        on_boundary(addr);
        return;
    }
    ps_pending_ = ps;
    ++instructions_;
}

void ArmCpu::on_debug_code(std::uint32_t addr) {
    settle_time();
    if (debug_boundary(addr)) return;
    if (addr - kStubs < kStubsSize) {
        on_stub(addr);
        return;
    }
    on_boundary(addr);
}

// A boundary that looks: the observer, an interrupt, an event falling due.
void ArmCpu::on_boundary(std::uint32_t addr) {
    settle_time();
    if (on_instruction) {
        if (addr != resumed_at_) on_instruction(addr);
        resumed_at_ = 1;
        recheck_irq_work();  // an observer may inject
    }
    // An interrupt at this boundary: stop before the instruction runs. Once
    // a boundary: what the kernel's entry left (a disabled tasklet, a line
    // that requested meanwhile) waits for the next one.
    if (irq_work_ && instructions_ != entered_at_ && !cpsr_masked()) {
        entered_at_ = instructions_;
        stop_ = Stop::Interrupt;
        uc_emu_stop(uc_);
        return;
    }
    ++instructions_;
    ps_pending_ += ps_per_instruction_;
    const Time ns = static_cast<Time>(ps_pending_ / 1000);
    ps_pending_ %= 1000;
    run_events_until(kernel_.events().now() + ns);
    update_due();
}

// A call of a trap stub (out of line: the instruction path stays small).
void ArmCpu::on_stub(std::uint32_t addr) {
    settle_time();
    const std::size_t index = (addr - kStubs) / 4;
    if (index == 0) {
        stop_ = Stop::Returned;
        uc_emu_stop(uc_);
        return;
    }
    if (index >= traps_.size()) {
        note_fault("call of an unused stub at " + hex(addr));
        stop_ = Stop::Fault;
        uc_emu_stop(uc_);
        return;
    }
    Trap &t = traps_[index];
    ++t.count;
    if (t.kind == TrapKind::Leaves) {
        stop_ = Stop::Trap;
        stop_trap_ = index;
        uc_emu_stop(uc_);
        return;
    }
    std::uint32_t cpsr_now = 0;
    const TrapCall c = read_trap_call(cpsr_now);
    Task &task = kernel_.current_task();
    pull_task_state(task);
    const bool masked = (cpsr_now & kCpsrI) != 0;
    kernel_.set_irqs_masked(masked);
    const std::uint32_t result = t.fn(c);
    set_reg(UC_ARM_REG_R0, result);
    push_task_fields(task);
    if (kernel_.irqs_masked() != masked)
        set_reg(UC_ARM_REG_CPSR, masked ? (cpsr_now & ~kCpsrI) : (cpsr_now | kCpsrI));
    // The stub's instruction, not charged as one of the module's, returns
    // to the caller; the next boundary is there.
    recheck_irq_work();
}

std::uint64_t ArmCpu::on_mmio_read(std::uint32_t addr, unsigned size) {
    if (size != 4) {
        note_fault("a " + std::to_string(size) + "-byte register read at " + hex(addr));
        uc_emu_stop(uc_);
        return 0;
    }
    advance(static_cast<std::uint64_t>(kernel_.register_access_cost) * 1000);
    const std::uint32_t value = kernel_.soc().bus.read(addr);
    recheck_irq_work();  // a read may acknowledge
    return value;
}

void ArmCpu::on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) {
    if (size != 4) {
        note_fault("a " + std::to_string(size) + "-byte register write at " + hex(addr));
        uc_emu_stop(uc_);
        return;
    }
    advance(static_cast<std::uint64_t>(kernel_.register_access_cost) * 1000);
    kernel_.soc().bus.write(addr, static_cast<std::uint32_t>(value));
    recheck_irq_work();
}

// ---- running ----------------------------------------------------------------------------

void ArmCpu::save_held() {
    if (held_.side == nullptr) return;
    check(uc_context_save(uc_, held_.side->saved[held_.depth]), "context save");
    held_.side = nullptr;
}

std::uint32_t ArmCpu::call(std::uint32_t fn, std::span<const std::uint32_t> args) {
    if (in_emulator_ > 0) {
        fail("module code called from inside the emulator (a trap that should leave it)");
        return 0;
    }
    save_held();
    Task &task = kernel_.current_task();
    TaskSide &side = side_of(task);
    // A first call starts at the top of the task's union; a call made while
    // another of this task is suspended (an interrupt, a callback) goes below it.
    // The first frame starts 8 bytes below the union's top, as 2.4 ARM starts
    // a thread's stack, so that sp & ~8191 names the task from the first instruction.
    std::uint32_t sp = side.saved_sp.empty() ? side.union_base + kTaskUnion - 8
                                             : ((side.saved_sp.back() - 64) & ~7u);
    if (args.size() > 4) {
        sp = (sp - 4 * static_cast<std::uint32_t>(args.size() - 4)) & ~7u;
        for (std::size_t i = 4; i < args.size(); ++i)
            write_u32(sp + 4 * static_cast<std::uint32_t>(i - 4), args[i]);
    }
    // The mode first: the stack pointer written is the SVC mode's. (Mostly
    // it is that already, as the last return left it: no write then.)
    {
        const std::uint32_t want = kModeSvc | kCpsrF | (kernel_.irqs_masked() ? kCpsrI : 0);
        if ((cpsr() & 0xFFu) != want) set_cpsr(want);
    }
    int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_SP,
                  UC_ARM_REG_LR};
    std::uint32_t values[6] = {0, 0, 0, 0, sp, return_stub_};
    for (std::size_t i = 0; i < 4 && i < args.size(); ++i) values[i] = args[i];
    void *const ptrs[6] = {&values[0], &values[1], &values[2], &values[3], &values[4], &values[5]};
    uc_reg_write_batch(uc_, ids, ptrs, 6);
    push_task_fields(task);

    // Leaves the emulator with this call's registers kept, and comes back.
    // Nothing on the heap: a task's exit leaves these frames by a longjmp.
    const auto suspended = [&](auto &&outside) {
        const std::size_t depth = side.saved_sp.size();
        if (side.saved.size() <= depth) {
            uc_context *c = nullptr;
            check(uc_context_alloc(uc_, &c), "context");
            side.saved.push_back(c);
        }
        // The registers stay in the engine until another call needs it
        // (save_held); coming back with nothing run between, they are there.
        held_ = {&side, depth};
        side.saved_sp.push_back(reg(UC_ARM_REG_SP));
        outside();
        side.saved_sp.pop_back();
        if (held_.side == &side && held_.depth == depth) {
            held_.side = nullptr;
        } else {
            save_held();  // another task's call, suspended since
            check(uc_context_restore(uc_, side.saved[depth]), "context restore");
        }
        cpsr_known_ = false;
    };

    std::uint32_t pc = fn;
    for (;;) {
        refresh_data();
        stop_ = Stop::None;
        fault_.clear();
        ++entries_;
        ++in_emulator_;
        kernel_.set_in_emulator(true);
        recheck_irq_work();
        cpsr_known_ = false;
        const uc_err e = uc_emu_start(uc_, pc, 0xFFFFFFFFu, 0, 0);
        settle_time();
        kernel_.set_in_emulator(false);
        --in_emulator_;
        for (auto &hook : leave_hooks_) hook();
        if (e != UC_ERR_OK || stop_ == Stop::Fault || stop_ == Stop::None) {
            fail(fault_.empty() ? std::string(uc_strerror(e)) + " at pc " + hex(reg(UC_ARM_REG_PC))
                                : fault_);
            kernel_.set_irqs_masked(cpsr_masked());
            return 0;
        }
        switch (stop_) {
        case Stop::Returned: {
            std::uint32_t r0 = 0;
            int ids[2] = {UC_ARM_REG_R0, UC_ARM_REG_CPSR};
            void *ptrs[2] = {&r0, &cpsr_};
            uc_reg_read_batch(uc_, ids, ptrs, 2);
            cpsr_known_ = true;
            kernel_.set_irqs_masked(cpsr_masked());
            pull_task_state(task);
            return r0;
        }
        case Stop::Trap: {
            const TrapCall c = read_trap_call(cpsr_);
            cpsr_known_ = true;
            Trap &t = traps_[stop_trap_];
            pull_task_state(task);
            kernel_.set_irqs_masked(cpsr_masked());
            std::uint32_t result = 0;
            suspended([&] { result = t.fn(c); });
            set_reg(UC_ARM_REG_R0, result);
            set_cpsr_masked(kernel_.irqs_masked());
            push_task_fields(task);
            pc = c.lr;
            resumed_at_ = 1;
            break;
        }
        case Stop::Debug:
            // Nothing of the model runs meanwhile: time stands still.
            pc = reg(UC_ARM_REG_PC);
            resumed_at_ = pc;
            debug_stopped_ = &task;
            debugger_->stopped(*this);
            debug_stopped_ = nullptr;
            pc = reg(UC_ARM_REG_PC);
            debug_resumed_at_ = pc;
            resumed_at_ = pc;
            cpsr_known_ = false;
            break;
        case Stop::Interrupt:
            // The kernel's entry and exit as the model does them: handlers
            // and tasklets run on this CPU, each a call of its own.
            pc = reg(UC_ARM_REG_PC);
            resumed_at_ = pc;
            // What the interrupted code wrote of its task (a state set before
            // a sleep's test) is what a handler's wake-up must see.
            pull_task_state(task);
            kernel_.set_irqs_masked(false);
            suspended([&] { kernel_.preempt(); });
            set_cpsr_masked(kernel_.irqs_masked());
            push_task_fields(task);
            break;
        default:
            break;
        }
    }
}

}  // namespace sim
