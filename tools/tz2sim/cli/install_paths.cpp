#include "install_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tz2sim {

std::string installed_module_path() {
    // An explicit choice wins (the terminal reads it).
    if (const char *p = std::getenv("TZ2_MODULE"); p != nullptr && *p != 0) return {};
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const std::filesystem::path module =
        exe.parent_path().parent_path() / "lib" / "tz2_keypad" / "tz2_keypad.so";
    return std::filesystem::is_regular_file(module, ec) ? module.string() : std::string();
}

}  // namespace tz2sim
