// libFuzzer entry: the input is a scenario file for the parser.
#include "entry.h"
#include "text_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return tz2fuzz::verdict(tz2fuzz::check_scenario_text(data, size));
}
