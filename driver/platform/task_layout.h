// Where the board kernel's task_struct keeps the members the module reads
// beyond the fixed head (state, sigpending, addr_limit), as the kernel was
// built (platform/layout_2_4_18.h says where each number comes from). Plain
// macros, so the emulated CPU lays out its task unions from the same numbers
// the object was compiled with; a board kernel's build may override them.
#pragma once

// A UP 2.4 spinlock_t is one int when the kernel was compiled by gcc 2.x (the
// ARM 2.4 compiler, 2.95.3) and empty when compiled by gcc 3; that moves
// every member behind a lock.
#ifndef TZ2_KERNEL_SPINLOCK_WORD
#define TZ2_KERNEL_SPINLOCK_WORD 1
#endif
#ifndef TZ2_TASK_COMM_OFFSET
#define TZ2_TASK_COMM_OFFSET (494 + 4 * TZ2_KERNEL_SPINLOCK_WORD)
#endif
#ifndef TZ2_TASK_BLOCKED_OFFSET
#define TZ2_TASK_BLOCKED_OFFSET (732 + 8 * TZ2_KERNEL_SPINLOCK_WORD)
#endif
