// Which interrupt line the kernel takes next, from the two pending registers.
#pragma once

#include <bit>
#include <cstdint>

namespace sim {

// Kernel IRQ numbers: 0-31 the main sources (SRCPND; bits 4 and 5 are the
// EINT4-7 and EINT8-23 groups, taken through EINTPEND), 32-51 EINT4-23
// (EINTPEND bits 4-23, IRQ 28 + n). The lowest-numbered requesting line
// among `enabled` (bit n: IRQ n), main sources first; -1 if none.
inline int lowest_pending_irq(std::uint32_t srcpnd, std::uint32_t eintpend, std::uint64_t enabled) {
    if (const std::uint32_t m = srcpnd & ~0x30u & static_cast<std::uint32_t>(enabled); m != 0)
        return std::countr_zero(m);
    if (const std::uint32_t m = eintpend & 0xFFFFF0u & static_cast<std::uint32_t>(enabled >> 28);
        m != 0)
        return 28 + std::countr_zero(m);
    return -1;
}

}  // namespace sim
