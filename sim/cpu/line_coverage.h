// The module's source lines a run executed on the emulated CPU: each pc the
// CPU runs as module code, kept as (section of the object, offset), and at
// the end mapped through the object's DWARF line table (libdw) into LCOV.
// Off, and free, unless asked for.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace sim {

class ArmModuleImage;

class LineCoverage {
  public:
    // The run's collector when $TZ2_COVERAGE names an LCOV file, else null.
    static LineCoverage *process_collector();

    // Records every instruction the image's CPU runs from now on.
    void watch(ArmModuleImage &image);
    // The LCOV text of the object's lines: every line of its line table,
    // each with whether one of its instructions ran, and a branch record
    // (BRDA) for each conditional B or BL of the line: taken, not taken, or
    // never reached. Empty and `why` set when the object has no line table.
    std::string lcov(std::string &why) const;
    bool write(const std::string &path, std::string &why) const;

    // (ELF section index, offset) of each executed instruction (its
    // condition held), per object;
    // terminals on several threads share it.
    mutable std::mutex mutex;
    std::map<std::string, std::set<std::pair<unsigned, std::uint32_t>>> executed;
    // The conditional branches reached (whether or not their condition
    // held), and of each kTaken and kNotTaken as seen.
    std::map<std::string, std::set<std::pair<unsigned, std::uint32_t>>> reached;
    static constexpr std::uint8_t kTaken = 1, kNotTaken = 2;
    std::map<std::string, std::map<std::pair<unsigned, std::uint32_t>, std::uint8_t>> branches;
};

}  // namespace sim
