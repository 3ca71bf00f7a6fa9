// A check of our insmod's ELF reader and linker on any bytes: the object is
// linked against the 2.4.18 ARM kernel's export list. Returns the first
// broken invariant, or empty when all held; memory faults and undefined
// behaviour are the sanitizers' to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tz2fuzz {

std::string check_insmod_object(const std::uint8_t *data, std::size_t size);

}  // namespace tz2fuzz
