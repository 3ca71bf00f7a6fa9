// A module object's tags (its .modinfo section), as modinfo shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// key=value strings of a .modinfo section, in the order they are stored.
using ModuleTags = std::vector<std::pair<std::string, std::string>>;
std::optional<std::vector<std::uint8_t>> read_elf_section(const std::string &path,
                                                          const std::string &section);
ModuleTags read_module_tags(const std::string &path);
// The tags as modinfo shows them.
std::string format_modinfo(const std::string &path, const ModuleTags &tags);

}  // namespace sim
