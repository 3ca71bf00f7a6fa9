// User memory: the copies and fetches of the platform layer over a user
// process's resident regions, faulting at the first byte outside them.
#include "kernel/kernel.h"

#include <algorithm>
#include <cstring>

namespace sim {

UserRegion *Kernel::region_of(Task &t, std::uint32_t addr) {
    for (UserRegion &r : t.memory)
        if (addr >= r.base && addr - r.base < r.size) return &r;
    return nullptr;
}

unsigned long Kernel::copy_user(std::uintptr_t addr, std::uint8_t *kernel, unsigned long n,
                                bool to_user) {
    preempt();
    unsigned long done = 0;
    while (done < n) {
        UserRegion *r =
            addr > 0xFFFFFFFFu ? nullptr : region_of(*current_, static_cast<std::uint32_t>(addr));
        if (r == nullptr || !(to_user ? r->writable : r->readable)) break;
        const unsigned long off = static_cast<unsigned long>(addr - r->base);
        const unsigned long chunk = std::min<unsigned long>(n - done, r->size - off);
        if (to_user)
            std::memcpy(r->bytes.data() + off, kernel + done, chunk);
        else
            std::memcpy(kernel + done, r->bytes.data() + off, chunk);
        done += chunk;
        addr += chunk;
    }
    return n - done;
}

unsigned long Kernel::copy_to_user(void *to, const void *from, unsigned long n) {
    return copy_user(reinterpret_cast<std::uintptr_t>(to),
                     const_cast<std::uint8_t *>(static_cast<const std::uint8_t *>(from)), n, true);
}

unsigned long Kernel::copy_from_user(void *to, const void *from, unsigned long n) {
    auto *dst = static_cast<std::uint8_t *>(to);
    const unsigned long left = copy_user(reinterpret_cast<std::uintptr_t>(from), dst, n, false);
    // What could not be fetched reads as zeros, as the kernel's copy leaves it.
    if (left != 0) std::memset(dst + (n - left), 0, left);
    return left;
}

int Kernel::get_user(void *value, const void *uaddr, unsigned size) {
    std::uint8_t buf[4] = {0, 0, 0, 0};
    if (copy_from_user(buf, uaddr, size) != 0) return -EFAULT;
    std::memcpy(value, buf, size);
    return 0;
}

}  // namespace sim
