// The emulated kernel's task_struct: 2.4.18's member list (linux/sched.h)
// as a table of sizes and alignments on ARM, the offsets computed from it.
// Written apart from the module's headers, so that a task layout the object
// was built with and the kernel's disagree shows in the CPU's tests instead
// of agreeing by construction.
//
// The kernel is taken as compiled by gcc 2.95.3, the compiler of ARM 2.4
// kernels: its UP spinlock_t is one int (gcc 3 would make it empty).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sim {

namespace task2418 {

struct Member {
    std::string_view name;
    std::uint32_t size;
    std::uint32_t align;
};

constexpr std::uint32_t kSpinlock = 4;
constexpr std::uint32_t kListHead = 8;
constexpr std::uint32_t kWaitQueueHead = kSpinlock + kListHead;
constexpr std::uint32_t kTimerList = kListHead + 3 * 4;  // list, expires, data, function
constexpr std::uint32_t kTms = 4 * 4;
constexpr std::uint32_t kRlimits = 11 * 2 * 4;  // RLIM_NLIMITS of {rlim_cur, rlim_max}
constexpr std::uint32_t kSigset = 2 * 4;        // _NSIG 64
// refcount, address, trap_no, error_code, fp_state (35 words), debug_info
// (nsaved and two {address, insn} breakpoints), save, domain.
constexpr std::uint32_t kThreadStruct = 4 * 4 + 35 * 4 + (4 + 2 * 8) + 4 + 4;

// In declaration order; a run of members of one type is one entry. Under
// __KERNEL__ uid_t and gid_t are 32 bits; pid_t is int; NR_CPUS 1; NGROUPS 32.
constexpr std::array kMembers{
    Member{"state", 4, 4},
    Member{"flags", 4, 4},
    Member{"sigpending", 4, 4},
    Member{"addr_limit", 4, 4},
    Member{"exec_domain", 4, 4},
    Member{"need_resched", 4, 4},
    Member{"ptrace", 4, 4},
    Member{"lock_depth", 4, 4},
    Member{"counter, nice, policy", 12, 4},
    Member{"mm", 4, 4},
    Member{"processor", 4, 4},
    Member{"cpus_runnable, cpus_allowed", 8, 4},
    Member{"run_list", kListHead, 4},
    Member{"sleep_time", 4, 4},
    Member{"next_task, prev_task, active_mm", 12, 4},
    Member{"local_pages", kListHead, 4},
    Member{"allocation_order, nr_local_pages", 8, 4},
    Member{"binfmt", 4, 4},
    Member{"exit_code, exit_signal, pdeath_signal", 12, 4},
    Member{"personality", 4, 4},
    Member{"did_exec:1, task_dumpable:1", 4, 4},  // bit-fields sharing one int
    Member{"pid, pgrp, tty_old_pgrp, session, tgid", 20, 4},
    Member{"leader", 4, 4},
    Member{"p_opptr, p_pptr, p_cptr, p_ysptr, p_osptr", 20, 4},
    Member{"thread_group", kListHead, 4},
    Member{"pidhash_next, pidhash_pprev", 8, 4},
    Member{"wait_chldexit", kWaitQueueHead, 4},
    Member{"vfork_done", 4, 4},
    Member{"rt_priority", 4, 4},
    Member{"it_real/prof/virt_value, _incr", 24, 4},
    Member{"real_timer", kTimerList, 4},
    Member{"times", kTms, 4},
    Member{"start_time", 4, 4},
    Member{"per_cpu_utime, per_cpu_stime", 8, 4},
    Member{"min_flt .. cnswap", 24, 4},
    Member{"swappable:1", 4, 4},
    Member{"uid, euid, suid, fsuid", 16, 4},
    Member{"gid, egid, sgid, fsgid", 16, 4},
    Member{"ngroups", 4, 4},
    Member{"groups", 32 * 4, 4},
    Member{"cap_effective, cap_inheritable, cap_permitted", 12, 4},
    Member{"keep_capabilities:1", 4, 4},
    Member{"user", 4, 4},
    Member{"rlim", kRlimits, 4},
    Member{"used_math", 2, 2},
    Member{"comm", 16, 1},
    Member{"link_count, total_link_count", 8, 4},
    Member{"tty", 4, 4},
    Member{"locks", 4, 4},
    Member{"semundo, semsleeping", 8, 4},
    Member{"thread", kThreadStruct, 4},
    Member{"fs, files", 8, 4},
    Member{"sigmask_lock", kSpinlock, 4},
    Member{"sig", 4, 4},
    Member{"blocked", kSigset, 4},
    Member{"pending", 4 + 4 + kSigset, 4},  // head, tail, signal
};

// The offset of a member, each one aligned after the one before it; ~0 for
// a name that is not in the list.
constexpr std::uint32_t offset_of(std::string_view name) {
    std::uint32_t at = 0;
    for (const Member &m : kMembers) {
        at = (at + m.align - 1) / m.align * m.align;
        if (m.name == name) return at;
        at += m.size;
    }
    return ~std::uint32_t{0};
}

}  // namespace task2418

// The members the module or the CPU touches.
struct ArmTaskLayout {
    static constexpr std::uint32_t state = task2418::offset_of("state");
    static constexpr std::uint32_t flags = task2418::offset_of("flags");
    static constexpr std::uint32_t sigpending = task2418::offset_of("sigpending");
    static constexpr std::uint32_t addr_limit = task2418::offset_of("addr_limit");
    static constexpr std::uint32_t rlim = task2418::offset_of("rlim");
    static constexpr std::uint32_t rlim_size = task2418::kRlimits;
    static constexpr std::uint32_t comm = task2418::offset_of("comm");
    static constexpr std::uint32_t comm_size = 16;
    static constexpr std::uint32_t blocked = task2418::offset_of("blocked");
    static constexpr std::uint32_t pending_signal = task2418::offset_of("pending") + 8;
};
// What the table gives, written out for the reader (and held to it).
static_assert(ArmTaskLayout::state == 0 && ArmTaskLayout::flags == 4 &&
              ArmTaskLayout::sigpending == 8 && ArmTaskLayout::addr_limit == 12);
static_assert(task2418::kThreadStruct == 184);
static_assert(ArmTaskLayout::rlim == 488 && ArmTaskLayout::comm == 578);
static_assert(ArmTaskLayout::blocked == 820 && ArmTaskLayout::pending_signal == 836);

}  // namespace sim
