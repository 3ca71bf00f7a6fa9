// The test variant of the module: the driver's objects with the test probes
// (tests/support/*probe*.cpp), the way in-kernel unit tests are built.
#pragma once

#include <string>

#include "terminal.h"

namespace tz2test {

std::string test_module_path();

// Terminal options for the test module, with the environment's echo setting.
inline sim::Terminal::Options test_module_options() {
    sim::Terminal::Options o = sim::Terminal::Options::from_environment();
    o.module_path = test_module_path();
    o.cpu = sim::Terminal::Cpu::Host;  // the probes act inside the host build
    return o;
}

}  // namespace tz2test
