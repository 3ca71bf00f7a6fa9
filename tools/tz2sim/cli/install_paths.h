// Where an installed tz2sim finds what it loads.
#pragma once

#include <string>

namespace tz2sim {

// The host module installed beside this executable,
// PREFIX/lib/tz2_keypad/tz2_keypad.so for PREFIX/bin/tz2sim; empty when
// there is none (then the module built with tz2sim, or $TZ2_MODULE, is used).
std::string installed_module_path();

}  // namespace tz2sim
