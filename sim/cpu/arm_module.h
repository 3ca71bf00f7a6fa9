// A module object linked by our insmod against the emulated CPU's exports,
// its image placed in the CPU's memory where insmod laid it out.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/arm_cpu.h"
#include "kernel/insmod.h"

namespace sim {

// An empty kernel version in `options` stands for the kernel model's own.
InsmodResult link_arm_module(ArmCpu &cpu, const std::vector<std::uint8_t> &object,
                             InsmodOptions options = {});

}  // namespace sim
