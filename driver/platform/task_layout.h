// Where the board kernel's task_struct keeps the members the module reads
// beyond the fixed head (state, sigpending, addr_limit), as the kernel was
// built: platform/layout_2_4_18.h derives them from 2.4.18's member list and
// asserts them. A board kernel's build may override them.
#pragma once

// A UP 2.4 spinlock_t is one int when the kernel was compiled by gcc 2.x (the
// ARM 2.4 compiler, 2.95.3) and empty when compiled by gcc 3; that moves
// every member behind a lock: comm has one lock before it (the task's
// wait_chldexit), blocked two (sigmask_lock as well).
#ifndef TZ2_KERNEL_SPINLOCK_WORD
#define TZ2_KERNEL_SPINLOCK_WORD 1
#endif
#if !defined(TZ2_TASK_COMM_OFFSET) && !defined(TZ2_TASK_BLOCKED_OFFSET)
#define TZ2_TASK_LAYOUT_VANILLA 1
#endif
#ifndef TZ2_TASK_COMM_OFFSET
#define TZ2_TASK_COMM_OFFSET (574 + 4 * TZ2_KERNEL_SPINLOCK_WORD)
#endif
#ifndef TZ2_TASK_BLOCKED_OFFSET
#define TZ2_TASK_BLOCKED_OFFSET (812 + 8 * TZ2_KERNEL_SPINLOCK_WORD)
#endif
