// The structures the module shares with the board's 2.4.18 ARM kernel, laid
// out as that kernel lays them out, and checked here in the terminal build.
// A wrong offset would not fail to link: the kernel would read or write the
// wrong word of the module's data. Included by platform/kernel.h in the
// terminal face only; docs/terminal-object.md has the same tables.
//
// The kernel is C compiled by the 2.4-era ARM gcc with the APCS (what
// -mabi=apcs-gnu reproduces): 4-byte pointers and longs, int-sized enums,
// long long aligned to 4, structure sizes rounded up to 4 bytes.
//
// Structure (2.4.18 source): member offsets; size.
// - struct list_head (linux/list.h): next 0, prev 4; 8.
// - struct file_operations (linux/fs.h): owner 0, llseek 4, read 8, write 12,
//   readdir 16, poll 20, ioctl 24, mmap 28, open 32, flush 36, release 40,
//   fsync 44, fasync 48, lock 52, readv 56, writev 60, sendpage 64,
//   get_unmapped_area 68; 72.
// - struct tasklet_struct (linux/interrupt.h): next 0, state 4, count 8
//   (atomic_t), func 12, data 16; 20.
// - wait_queue_t (linux/wait.h, no WAITQUEUE_DEBUG): flags 0, task 4,
//   task_list 8; 16.
// - wait_queue_head_t (linux/wait.h): lock 0 (spinlock_t), task_list 4 (0);
//   12 (8).
// - struct completion (linux/completion.h): done 0, wait 4; 16 (12).
// - struct task_struct (linux/sched.h): state 0, flags 4, sigpending 8,
//   addr_limit 12, rlim 488 (484), comm 578 (574), blocked 820 (812),
//   pending 828 (820), pending.signal +8; derived below from a replica.
//
// The numbers in brackets hold for a kernel compiled by gcc 3, where a UP
// spinlock_t (linux/spinlock.h: `typedef struct { } spinlock_t` for
// __GNUC__ > 2, `struct { int gcc_is_buggy; }` before) is empty: C gives an
// empty structure size 0, so the members behind a lock move down by 4 bytes
// for each lock before them (TZ2_KERNEL_SPINLOCK_WORD = 0). The default is
// the gcc 2.95.3 that ARM 2.4 kernels were built with. (In C++ an empty
// structure has size 1, so the lock is left out rather than declared empty.)
//
// In the task, state, flags, sigpending and addr_limit are the members whose
// offsets the 2.4 kernel itself fixes ("offsets of these are hardcoded
// elsewhere", the assembler's TSK_* constants). comm, blocked and pending
// follow from the whole member list before them, which task_2_4_18 below
// replicates with the types a 2.4.18 ARM kernel gives them under __KERNEL__:
// uid_t and gid_t the 32-bit __kernel_uid32_t/__kernel_gid32_t
// (linux/types.h), pid_t int, kernel_cap_t __u32, NR_CPUS 1, NGROUPS 32,
// RLIM_NLIMITS 11 (two unsigned longs each), struct tms four longs,
// struct timer_list a list_head and three words, and ARM's 184-byte
// thread_struct (refcount, fault address, trap_no, error_code, the 35-word
// fp_state union, debug_info with two breakpoints, save, domain). 2.4.18 has
// no `namespace` member between files and sigmask_lock (that came with
// CLONE_NEWNS in 2.4.19). A board kernel with scheduler or preemption patches
// moves them: take TZ2_TASK_COMM_OFFSET and TZ2_TASK_BLOCKED_OFFSET from its
// build then.
#pragma once

#include <stddef.h>

#ifndef TZ2_TERMINAL
#error "platform/layout_2_4_18.h is the terminal face only"
#endif

namespace tz2_layout {

constexpr size_t kLock = TZ2_KERNEL_SPINLOCK_WORD ? 4 : 0;

// The ABI itself.
enum probe_enum { probe_value = 0 };
static_assert(sizeof(void *) == 4 && sizeof(long) == 4, "32-bit ARM");
static_assert(sizeof(probe_enum) == 4, "APCS enums are int-sized (no -fshort-enums)");
static_assert(alignof(long long) == 4, "APCS aligns 64-bit types to 4, not 8 as EABI does");

static_assert(sizeof(list_head) == 8);
static_assert(offsetof(list_head, next) == 0 && offsetof(list_head, prev) == 4);

static_assert(offsetof(file_operations, owner) == 0);
static_assert(offsetof(file_operations, llseek) == 4);
static_assert(offsetof(file_operations, read) == 8);
static_assert(offsetof(file_operations, write) == 12);
static_assert(offsetof(file_operations, readdir) == 16);
static_assert(offsetof(file_operations, poll) == 20);
static_assert(offsetof(file_operations, ioctl) == 24);
static_assert(offsetof(file_operations, mmap) == 28);
static_assert(offsetof(file_operations, open) == 32);
static_assert(offsetof(file_operations, flush) == 36);
static_assert(offsetof(file_operations, release) == 40);
static_assert(offsetof(file_operations, fsync) == 44);
static_assert(offsetof(file_operations, fasync) == 48);
static_assert(offsetof(file_operations, lock) == 52);
static_assert(offsetof(file_operations, readv) == 56);
static_assert(offsetof(file_operations, writev) == 60);
static_assert(offsetof(file_operations, sendpage) == 64);
static_assert(offsetof(file_operations, get_unmapped_area) == 68);
static_assert(sizeof(file_operations) == 72);

static_assert(offsetof(tasklet_struct, next) == 0);
static_assert(offsetof(tasklet_struct, state) == 4);
static_assert(offsetof(tasklet_struct, count) == 8 && sizeof(tasklet_struct::count) == 4);
static_assert(offsetof(tasklet_struct, func) == 12);
static_assert(offsetof(tasklet_struct, data) == 16);
static_assert(sizeof(tasklet_struct) == 20);

static_assert(offsetof(wait_queue_t, flags) == 0);
static_assert(offsetof(wait_queue_t, task) == 4);
static_assert(offsetof(wait_queue_t, task_list) == 8);
static_assert(sizeof(wait_queue_t) == 16);

static_assert(offsetof(wait_queue_head_t, task_list) == kLock);
static_assert(sizeof(wait_queue_head_t) == 8 + kLock);

static_assert(offsetof(completion, done) == 0);
static_assert(offsetof(completion, wait) == 4);
static_assert(sizeof(completion) == 12 + kLock);

// A replica of 2.4.18's task_struct up to pending, every member in order
// with its kernel type's size and alignment, compiled by the same ARM
// compiler as the object. Names follow the kernel's.
namespace k2418 {
struct list_head_r {
    void *next, *prev;
};
struct spinlock_r {
    int gcc_is_buggy;
};
struct wait_queue_head_r {
#if TZ2_KERNEL_SPINLOCK_WORD
    spinlock_r lock;
#endif
    list_head_r task_list;
};
struct timer_list_r {
    list_head_r list;
    unsigned long expires, data;
    void (*function)(unsigned long);
};
struct tms_r {
    long tms_utime, tms_stime, tms_cutime, tms_cstime;
};
struct rlimit_r {
    unsigned long rlim_cur, rlim_max;
};
union fp_state_r {
    unsigned int hard[35];
    unsigned int soft[35];
};
struct debug_entry_r {
    unsigned int address;
    union {
        unsigned int arm;
        unsigned short thumb;
    } insn;
};
struct debug_info_r {
    int nsaved;
    debug_entry_r bp[2];
};
struct thread_struct_r {
    int refcount;
    unsigned long address, trap_no, error_code;
    fp_state_r fpstate;
    debug_info_r debug;
    void *save;
    unsigned int domain;
};
struct sigset_r {
    unsigned long sig[2];
};
struct sigpending_r {
    void *head, **tail;
    sigset_r signal;
};

struct task_2_4_18 {
    volatile long state;
    unsigned long flags;
    int sigpending;
    unsigned long addr_limit;
    void *exec_domain;
    volatile long need_resched;
    unsigned long ptrace;
    int lock_depth;
    long counter, nice;
    unsigned long policy;
    void *mm;
    int processor;
    unsigned long cpus_runnable, cpus_allowed;
    list_head_r run_list;
    unsigned long sleep_time;
    void *next_task, *prev_task, *active_mm;
    list_head_r local_pages;
    unsigned int allocation_order, nr_local_pages;
    void *binfmt;
    int exit_code, exit_signal, pdeath_signal;
    unsigned long personality;
    int did_exec : 1;
    unsigned task_dumpable : 1;
    int pid, pgrp, tty_old_pgrp, session, tgid;
    int leader;
    void *p_opptr, *p_pptr, *p_cptr, *p_ysptr, *p_osptr;
    list_head_r thread_group;
    void *pidhash_next, *pidhash_pprev;
    wait_queue_head_r wait_chldexit;
    void *vfork_done;
    unsigned long rt_priority;
    unsigned long it_real_value, it_prof_value, it_virt_value;
    unsigned long it_real_incr, it_prof_incr, it_virt_incr;
    timer_list_r real_timer;
    tms_r times;
    unsigned long start_time;
    long per_cpu_utime[1], per_cpu_stime[1];
    unsigned long min_flt, maj_flt, nswap, cmin_flt, cmaj_flt, cnswap;
    int swappable : 1;
    unsigned int uid, euid, suid, fsuid;
    unsigned int gid, egid, sgid, fsgid;
    int ngroups;
    unsigned int groups[32];
    unsigned int cap_effective, cap_inheritable, cap_permitted;
    int keep_capabilities : 1;
    void *user;
    rlimit_r rlim[11];
    unsigned short used_math;
    char comm[16];
    int link_count, total_link_count;
    void *tty;
    unsigned int locks;
    void *semundo, *semsleeping;
    thread_struct_r thread;
    void *fs, *files;
#if TZ2_KERNEL_SPINLOCK_WORD
    spinlock_r sigmask_lock;
#endif
    void *sig;
    sigset_r blocked;
    sigpending_r pending;
};
static_assert(sizeof(thread_struct_r) == 184);
}  // namespace k2418

using k2418::task_2_4_18;
static_assert(offsetof(task_2_4_18, state) == 0);
static_assert(offsetof(task_2_4_18, flags) == 4);
static_assert(offsetof(task_2_4_18, sigpending) == 8);
static_assert(offsetof(task_2_4_18, addr_limit) == 12);
static_assert(offsetof(task_2_4_18, rlim) == 484 + kLock);
static_assert(offsetof(task_2_4_18, comm) == 574 + kLock);
static_assert(offsetof(task_2_4_18, blocked) == 812 + 2 * kLock);
static_assert(offsetof(task_2_4_18, pending) == 820 + 2 * kLock);
static_assert(offsetof(k2418::sigpending_r, signal) == 8);

// The object's own task_struct: the fixed head, and comm and blocked where
// the build puts them (the replica's unless a board kernel's build says
// otherwise).
static_assert(offsetof(task_struct, state) == 0);
static_assert(offsetof(task_struct, flags) == 4);
static_assert(offsetof(task_struct, sigpending) == 8);
static_assert(offsetof(task_struct, addr_limit) == 12);
static_assert(offsetof(task_struct, comm) == TZ2_TASK_COMM_OFFSET &&
              sizeof(task_struct::comm) == 16);
static_assert(offsetof(task_struct, blocked) == TZ2_TASK_BLOCKED_OFFSET);
#ifdef TZ2_TASK_LAYOUT_VANILLA
static_assert(offsetof(task_struct, comm) == offsetof(task_2_4_18, comm));
static_assert(offsetof(task_struct, blocked) == offsetof(task_2_4_18, blocked));
#endif
static_assert(sizeof(kernel_sigset) == 8, "_NSIG 64 in 32-bit words");
static_assert(offsetof(task_struct, pending) == offsetof(task_struct, blocked) + 8);
static_assert(offsetof(sigpending, signal) == 8);

}  // namespace tz2_layout
