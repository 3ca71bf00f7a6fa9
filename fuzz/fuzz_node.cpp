// libFuzzer entry: the input is a sequence of steps on the node of a loaded
// terminal. A broken invariant aborts, so libFuzzer keeps the input as a
// crash. The module is the fuzz build's copy ($TZ2_MODULE names another).
#include <cstdio>
#include <cstdlib>

#include "node_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *other = std::getenv("TZ2_MODULE");
    const std::string broken =
        tz2fuzz::run_node_steps(data, size, other != nullptr && *other ? other : TZ2_FUZZ_MODULE);
    if (!broken.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
