// What gdb is told about the target: the ARM register description, and
// where our insmod placed the module object's sections.
#pragma once

#include <cstdint>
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

// qXfer:libraries's document naming the object at `path` (read again here).
std::string library_list_xml(const std::string &path, const LinkedModule &linked);

}  // namespace sim
