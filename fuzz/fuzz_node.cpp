// libFuzzer entry: the input is a sequence of steps on the node of a loaded
// terminal. The module is the fuzz build's copy ($TZ2_MODULE names another).
// The driver's open defects are let pass (TZ2_FUZZ_STRICT=1: not), so that
// a campaign looks for others; fuzz/known/node holds their inputs.
#include "entry.h"
#include "node_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *other = std::getenv("TZ2_MODULE");
    const char *strict = std::getenv("TZ2_FUZZ_STRICT");
    return tz2fuzz::verdict(tz2fuzz::run_node_steps(
        data, size, other != nullptr && *other != 0 ? other : TZ2_FUZZ_MODULE,
        strict != nullptr && *strict == '1' ? tz2fuzz::OpenDefects::Fail
                                            : tz2fuzz::OpenDefects::Tolerate));
}
