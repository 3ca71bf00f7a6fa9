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
// - struct task_struct (linux/sched.h): state 0, sigpending 8, addr_limit 12,
//   comm 498 (494), blocked 740 (732), pending 748 (740), pending.signal +8.
//
// The numbers in brackets hold for a kernel compiled by gcc 3, where a UP
// spinlock_t (linux/spinlock.h: `typedef struct { } spinlock_t` for
// __GNUC__ > 2, `struct { int gcc_is_buggy; }` before) is empty: C gives an
// empty structure size 0, so the members behind a lock move down by 4 bytes
// for each lock before them (TZ2_KERNEL_SPINLOCK_WORD = 0). The default is
// the gcc 2.95.3 that ARM 2.4 kernels were built with. (In C++ an empty
// structure has size 1, so the lock is left out rather than declared empty.)
//
// In the task, state, sigpending and addr_limit are the members whose offsets
// the 2.4 kernel itself fixes ("offsets of these are hardcoded elsewhere",
// the assembler's TSK_* constants); comm, blocked and pending follow the
// vanilla 2.4.18 member list with ARM's thread_struct (184 bytes: refcount,
// fault address, trap_no, error_code, 35-word fp_state, debug_info, save,
// domain), NR_CPUS 1, NGROUPS 32, RLIM_NLIMITS 11 and 16-bit uid_t/gid_t.
// A board kernel with scheduler or preemption patches moves them: take
// TZ2_TASK_COMM_OFFSET and TZ2_TASK_BLOCKED_OFFSET from its build then.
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

static_assert(offsetof(task_struct, state) == 0);
static_assert(offsetof(task_struct, sigpending) == 8);
static_assert(offsetof(task_struct, addr_limit) == 12);
// comm and blocked where platform/kernel.h puts them (vanilla 2.4.18 by
// default: 494 and 732 plus one lock before comm and two before blocked).
static_assert(offsetof(task_struct, comm) == TZ2_TASK_COMM_OFFSET &&
              sizeof(task_struct::comm) == 16);
static_assert(offsetof(task_struct, blocked) == TZ2_TASK_BLOCKED_OFFSET);
static_assert(sizeof(kernel_sigset) == 8, "_NSIG 64 in 32-bit words");
static_assert(offsetof(task_struct, pending) == offsetof(task_struct, blocked) + 8);
static_assert(offsetof(sigpending, signal) == 8);

}  // namespace tz2_layout
