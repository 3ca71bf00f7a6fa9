// libFuzzer entry: the input is a relocatable ARM module object for our
// insmod. Open defects are let pass (TZ2_FUZZ_STRICT=1: not).
#include "entry.h"
#include "insmod_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *strict = std::getenv("TZ2_FUZZ_STRICT");
    return tz2fuzz::verdict(tz2fuzz::check_insmod_object(
        data, size,
        strict != nullptr && *strict == '1' ? tz2fuzz::OpenDefects::Fail
                                            : tz2fuzz::OpenDefects::Tolerate));
}
