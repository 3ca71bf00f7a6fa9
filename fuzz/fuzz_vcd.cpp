// libFuzzer entry: the input is a capture for the VCD reader and its replay.
#include "entry.h"
#include "text_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return tz2fuzz::verdict(tz2fuzz::check_vcd_text(data, size));
}
