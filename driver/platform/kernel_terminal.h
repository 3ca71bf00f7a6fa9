// The terminal face of the kernel services: what a 2.4.18 ARM kernel gives a
// module as macros and inline functions rather than as exports, written the
// way its headers write them. Included by platform/kernel.h when TZ2_TERMINAL
// is defined (the ARM module object only); the host face calls the virtual
// terminal for each of these instead.
#pragma once

#ifndef TZ2_TERMINAL
#error "platform/kernel_terminal.h is the terminal face only"
#endif

// include/asm-arm/current.h: the task sits at the bottom of its 8 KiB kernel
// stack (union task_union), so the stack pointer with its low 13 bits
// cleared is the current task.
inline struct task_struct *get_current(void) {
    unsigned long sp;
    __asm__("mov %0, sp" : "=r"(sp));
    return reinterpret_cast<struct task_struct *>(sp & ~8191UL);
}

// include/linux/sched.h: a static inline there, not an export.
inline void recalc_sigpending(struct task_struct *t) {
    const unsigned long ready = (t->pending.signal.sig[0] & ~t->blocked.sig[0]) |
                                (t->pending.signal.sig[1] & ~t->blocked.sig[1]);
    t->sigpending = ready != 0;
}

// include/asm-arm/proc-armv/system.h: local masking is the CPSR's I bit
// (0x80), read and written with mrs/msr on the control field; ARMv4T has no
// cps instruction. The memory clobber keeps the compiler from moving loads
// and stores of shared state across a mask change.
inline unsigned long local_irq_save(void) {
    unsigned long flags, temp;
    __asm__ __volatile__(
        "mrs	%0, cpsr\n"
        "	orr	%1, %0, #128\n"
        "	msr	cpsr_c, %1"
        : "=r"(flags), "=r"(temp)
        :
        : "memory", "cc");
    return flags;
}

inline void local_irq_restore(unsigned long flags) {
    __asm__ __volatile__("msr	cpsr_c, %0" : : "r"(flags) : "memory", "cc");
}

inline void local_irq_disable(void) {
    unsigned long temp;
    __asm__ __volatile__(
        "mrs	%0, cpsr\n"
        "	orr	%0, %0, #128\n"
        "	msr	cpsr_c, %0"
        : "=r"(temp)
        :
        : "memory", "cc");
}

inline void local_irq_enable(void) {
    unsigned long temp;
    __asm__ __volatile__(
        "mrs	%0, cpsr\n"
        "	bic	%0, %0, #128\n"
        "	msr	cpsr_c, %0"
        : "=r"(temp)
        :
        : "memory", "cc");
}

// include/asm-arm/uaccess.h and proc-armv/uaccess.h: the range check is
// done in 33 bits, addr + size against the task's address limit, where
// USER_DS is PAGE_OFFSET and KERNEL_DS is 0, standing for 2^32 (a kernel
// thread may copy anywhere).
inline bool access_ok(const void *addr, unsigned long size) {
    const unsigned long long end =
        static_cast<unsigned long long>(reinterpret_cast<unsigned long>(addr)) + size;
    const unsigned long limit = get_current()->addr_limit;
    return end <= (limit == 0 ? 1ULL << 32 : static_cast<unsigned long long>(limit));
}

// Single values from user space, as copy_from_user does them: the range is
// checked against the task's address limit here, then the exported copy
// routine moves the bytes (and reports what it could not). The value is
// cleared when the fetch fails, so no stale kernel data leaks.
inline int get_user_bytes(void *value, const void *uaddr, unsigned long n) {
    if (access_ok(uaddr, n) && __arch_copy_from_user(value, uaddr, n) == 0) return 0;
    __memzero(value, n);
    return -EFAULT;
}

inline int get_user_u8(unsigned char *value, const void *uaddr) {
    return get_user_bytes(value, uaddr, 1);
}

inline int get_user_u32(unsigned int *value, const void *uaddr) {
    return get_user_bytes(value, uaddr, 4);
}
