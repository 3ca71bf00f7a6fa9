// Checks of the text readers on any bytes: the scenario parser (what
// `tz2sim check` runs) and the VCD reader with the replay of what it read.
// Each returns the first broken invariant, or empty when all held; undefined
// behaviour and memory faults are the sanitizers' to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tz2fuzz {

std::string check_scenario_text(const std::uint8_t *data, std::size_t size);
std::string check_vcd_text(const std::uint8_t *data, std::size_t size);

}  // namespace tz2fuzz
