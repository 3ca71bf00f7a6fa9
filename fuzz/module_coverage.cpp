// Linked into the fuzz build's copies of the module. libFuzzer cannot follow
// a library that is closed and opened again (the kernel model loads the
// module afresh at every load): it would keep clearing counters in memory
// the closed module no longer owns. So the module keeps its coverage
// counters to itself, and hands them at each unload to the fuzz target,
// which adds them into counters of its own that libFuzzer reads.
#include <stddef.h>
#include <stdint.h>

extern "C" void tz2fuzz_merge_counters(const uint8_t *start, const uint8_t *stop,
                                       const uintptr_t *pcs);

namespace {
const uint8_t *counters_start = nullptr;
const uint8_t *counters_stop = nullptr;
const uintptr_t *pc_table = nullptr;  // per counter: its PC and flags
}  // namespace

// The instrumentation's own registration calls bind here, not to libFuzzer.
extern "C" __attribute__((visibility("hidden"), no_sanitize("coverage"))) void
__sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop) {
    counters_start = start;
    counters_stop = stop;
}

extern "C" __attribute__((visibility("hidden"), no_sanitize("coverage"))) void
__sanitizer_cov_pcs_init(const uintptr_t *start, const uintptr_t *) {
    pc_table = start;
}

__attribute__((destructor, no_sanitize("coverage"))) static void hand_over_counters() {
    if (counters_start != nullptr) tz2fuzz_merge_counters(counters_start, counters_stop, pc_table);
}
