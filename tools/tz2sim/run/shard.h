// Which of a suite's files a run takes: a part of N (by the file's base
// name, so a new file never moves the others), and the seeds each runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tz2sim {

struct Shard {
    unsigned index = 0;  // 0-based
    unsigned count = 1;
};

// The part (0-based) a file belongs to among `count`.
unsigned shard_of(const std::string &file, unsigned count);
// "K/N", K from 1 to N; nullopt when it is not that.
std::optional<Shard> parse_shard(const std::string &text);
// Bazel's TEST_TOTAL_SHARDS and TEST_SHARD_INDEX; nullopt when not set,
// `why` set when they are wrong.
std::optional<Shard> shard_from_environment(std::string &why);
// "A..B" (or a single seed); nullopt when it is not that, or B < A.
std::optional<std::vector<std::uint64_t>> parse_seed_range(const std::string &text);

}  // namespace tz2sim
