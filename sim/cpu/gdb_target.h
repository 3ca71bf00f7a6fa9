// What gdb is told about the target: the ARM register description, and
// where our insmod placed the module object's sections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/insmod.h"

namespace sim {

// r0-r15 (gdb's numbers 0-15) and the CPSR (25), as the g packet holds them.
std::string arm_target_xml();

// The addresses of the object's allocated sections in the order of its
// section table, as gdb relocates a relocatable object given as a library
// (one address per SHF_ALLOC section; one insmod did not place, being
// empty, at 0). Empty when the file is not an ELF32 object.
std::vector<std::uint32_t> allocated_section_addresses(const std::vector<std::uint8_t> &object,
                                                       const LinkedModule &linked);

// A relocatable ELF object of the kernel's symbols: each export's stub a
// function in .text (based at `stubs`), each data export an object in .bss
// (based at `data`), so that gdb names the trap stubs in a backtrace.
std::vector<std::uint8_t> kernel_symbols_elf(const std::map<std::string, std::uint32_t> &exports,
                                             std::uint32_t stubs, std::uint32_t stubs_size,
                                             std::uint32_t data, std::uint32_t data_size);

// A <library> element for a list, its sections at `addresses`.
std::string library_xml(const std::string &path, const std::vector<std::uint32_t> &addresses);

}  // namespace sim
