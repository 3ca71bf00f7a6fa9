#include "shard.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tz2sim {

namespace {

bool parse_number(const std::string &s, std::uint64_t &v) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    errno = 0;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0;
}

}  // namespace

unsigned shard_of(const std::string &file, unsigned count) {
    const auto slash = file.find_last_of('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // FNV-1a: the same part on every machine and every build.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : base) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return static_cast<unsigned>(h % count);
}

std::optional<Shard> parse_shard(const std::string &text) {
    const auto slash = text.find('/');
    std::uint64_t k = 0, n = 0;
    if (slash == std::string::npos || !parse_number(text.substr(0, slash), k) ||
        !parse_number(text.substr(slash + 1), n) || n == 0 || n > 1000000 || k == 0 || k > n)
        return std::nullopt;
    return Shard{static_cast<unsigned>(k - 1), static_cast<unsigned>(n)};
}

std::optional<Shard> shard_from_environment(std::string &why) {
    const char *total = std::getenv("TEST_TOTAL_SHARDS");
    if (total == nullptr || *total == 0) return std::nullopt;
    const char *index = std::getenv("TEST_SHARD_INDEX");
    std::uint64_t n = 0, k = 0;
    if (!parse_number(total, n) || n == 0 || n > 1000000) {
        why = std::string("TEST_TOTAL_SHARDS needs a number from 1, found '") + total + "'";
        return std::nullopt;
    }
    if (index == nullptr || !parse_number(index, k) || k >= n) {
        why = "TEST_SHARD_INDEX needs a number from 0 to " + std::to_string(n - 1) + ", found '" +
              (index == nullptr ? std::string() : std::string(index)) + "'";
        return std::nullopt;
    }
    return Shard{static_cast<unsigned>(k), static_cast<unsigned>(n)};
}

std::optional<std::vector<std::uint64_t>> parse_seed_range(const std::string &text) {
    const auto dots = text.find("..");
    std::uint64_t a = 0, b = 0;
    if (dots == std::string::npos) {
        if (!parse_number(text, a)) return std::nullopt;
        b = a;
    } else if (!parse_number(text.substr(0, dots), a) || !parse_number(text.substr(dots + 2), b)) {
        return std::nullopt;
    }
    // A range is a handful of runs per file, not a sweep of the seed space.
    if (b < a || b - a >= 100000) return std::nullopt;
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = a;; ++s) {
        seeds.push_back(s);
        if (s == b) break;
    }
    return seeds;
}

}  // namespace tz2sim
