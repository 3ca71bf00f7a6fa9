// The fuzz target's side of the module's coverage (see module_coverage.cpp):
// counters libFuzzer reads as extra counters, which it clears before each
// input, and what every load of the module covered, for the campaign's
// coverage figure. TZ2_FUZZ_COVERAGE=1 prints the edges reached at exit;
// TZ2_FUZZ_COVERAGE=FILE also writes each edge's address in the module
// and whether it was reached, for fuzz/coverage.sh to turn into lines.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kCounters = 1 << 16;

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t module_counters[kCounters];
std::uint8_t ever_hit[kCounters];
std::size_t module_size = 0;
std::vector<std::uintptr_t> edge_offsets;  // each counter's PC, from the module's base

void report_coverage() {
    std::size_t hit = 0;
    for (std::size_t i = 0; i < module_size; ++i) hit += ever_hit[i] != 0;
    std::fprintf(stderr, "driver coverage: %zu of %zu edges (%.1f%%)\n", hit, module_size,
                 module_size ? 100.0 * static_cast<double>(hit) / static_cast<double>(module_size)
                             : 0.0);
    const char *path = std::getenv("TZ2_FUZZ_COVERAGE");
    if (path == nullptr || std::strcmp(path, "1") == 0) return;
    if (std::FILE *f = std::fopen(path, "w")) {
        for (std::size_t i = 0; i < edge_offsets.size() && i < module_size; ++i)
            std::fprintf(f, "0x%zx %d\n", static_cast<std::size_t>(edge_offsets[i]), ever_hit[i] ? 1 : 0);
        std::fclose(f);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void tz2fuzz_merge_counters(
    const std::uint8_t *start, const std::uint8_t *stop, const std::uintptr_t *pcs) {
    std::size_t n = static_cast<std::size_t>(stop - start);
    if (n > kCounters) n = kCounters;
    if (module_size == 0) {
        const char *c = std::getenv("TZ2_FUZZ_COVERAGE");
        if (c != nullptr && *c != 0) std::atexit(report_coverage);
    }
    module_size = n;
    if (edge_offsets.empty() && pcs != nullptr) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void *>(pcs[0]), &info) != 0) {
            const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            for (std::size_t i = 0; i < n; ++i) edge_offsets.push_back(pcs[2 * i] - base);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned sum = module_counters[i] + start[i];
        module_counters[i] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
        ever_hit[i] |= start[i];
    }
}
