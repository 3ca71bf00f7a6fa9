/*
 * Sets up the interrupt controller's register table and tells a listener when the bus writes a
 * main pending register.
 */
#include "intc.h"

namespace sim {

Intc::Intc()
    : RegisterBlock(
          "INTC", {write_one_to_clear(SRCPND, "SRCPND", 0), read_write(INTMOD, "INTMOD", 0),
                   read_write(INTMSK, "INTMSK", 0xFFFFFFFF), read_write(PRIORITY, "PRIORITY", 0x7F),
                   write_one_to_clear(INTPND, "INTPND", 0), read_only(INTOFFSET, "INTOFFSET", 0),
                   write_one_to_clear(SUBSRCPND, "SUBSRCPND", 0),
                   read_write(INTSUBMSK, "INTSUBMSK", 0x7FF)}) {}

void Intc::on_write(std::uint32_t offset, std::uint32_t, std::uint32_t) {
    // Runs after the table cleared the bits, so a source can latch again.
    if ((offset == SRCPND || offset == INTPND) && on_cleared) on_cleared();
}

}  // namespace sim
