#include "cpu/arm_module.h"

#include "kernel/kernel.h"

namespace sim {

InsmodResult link_arm_module(ArmCpu &cpu, const std::vector<std::uint8_t> &object,
                             InsmodOptions options) {
    if (options.kernel_version.empty()) options.kernel_version = Kernel::kVersion;
    InsmodResult r = insmod_link(object, cpu.exports(), options);
    if (r.module) {
        const LinkedModule &m = *r.module;
        const auto pages = static_cast<std::uint32_t>((m.image.size() + 0xFFF) & ~std::size_t{0xFFF});
        cpu.map_ram(m.base, pages);
        cpu.write_memory(m.base, m.image.data(), m.image.size());
    }
    return r;
}

}  // namespace sim
