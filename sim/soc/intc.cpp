#include "intc.h"

namespace sim {

Intc::Intc()
    : RegisterBlock("INTC", {{SRCPND, "SRCPND", 0, Access::WriteOneToClear},
                             {INTMOD, "INTMOD", 0, Access::ReadWrite},
                             {INTMSK, "INTMSK", 0xFFFFFFFF, Access::ReadWrite},
                             {PRIORITY, "PRIORITY", 0x7F, Access::ReadWrite},
                             {INTPND, "INTPND", 0, Access::WriteOneToClear},
                             {INTOFFSET, "INTOFFSET", 0, Access::ReadOnly},
                             {SUBSRCPND, "SUBSRCPND", 0, Access::WriteOneToClear},
                             {INTSUBMSK, "INTSUBMSK", 0x7FF, Access::ReadWrite}}) {}

void Intc::on_write(std::uint32_t offset, std::uint32_t, std::uint32_t) {
    if ((offset == SRCPND || offset == INTPND) && on_cleared) on_cleared();
}

}  // namespace sim
