#include "insmod_input.h"

#include <vector>

#include "kernel/insmod.h"

namespace tz2fuzz {

namespace {

const sim::KernelSymbolTable &kernel_exports() {
    static const sim::KernelSymbolTable table = sim::read_kernel_symbols(TZ2_KERNEL_SYMBOLS);
    return table;
}

bool inside(const sim::LinkedModule &m, std::uint32_t address, std::uint32_t size) {
    return address >= m.base && address - m.base <= m.image.size() &&
           size <= m.image.size() - (address - m.base);
}

}  // namespace

std::string check_insmod_object(const std::uint8_t *data, std::size_t size) {
    if (kernel_exports().empty()) return "no kernel symbols read from " TZ2_KERNEL_SYMBOLS;
    const std::vector<std::uint8_t> object(data, data + size);
    sim::InsmodOptions options;
    options.kernel_version = "2.4.18-rmk7-pxa1";
    const sim::InsmodResult r = sim::insmod_link(object, kernel_exports(), options);
    if (!r.module) return r.errors.empty() ? "a refused object without a message" : "";
    const sim::LinkedModule &m = *r.module;
    if (m.base != options.base) return "the image is not at the base asked for";
    for (const sim::LinkedSection &s : m.sections)
        if (!inside(m, s.address, s.size)) return "section " + s.name + " lies outside the image";
    if (!inside(m, m.this_module, sim::KernelModuleStruct::kSize))
        return "the struct module lies outside the image";
    // The entry points are the symbols' values, unchecked as modutils leaves
    // them: bounding them is the kernel's part (sys_init_module).
    return "";
}

}  // namespace tz2fuzz
