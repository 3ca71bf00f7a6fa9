// libFuzzer entry: the input is a relocatable ARM module object for our
// insmod.
#include "entry.h"
#include "insmod_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return tz2fuzz::verdict(tz2fuzz::check_insmod_object(data, size));
}
