// Times as people write and read them: "2.5s", "40ms", "100us", "100µs", "250ns".
#pragma once

#include <optional>
#include <string>

#include "sim_time.h"

namespace tz2sim {

// A non-negative time with its unit; std::nullopt when the text is not one,
// is finer than a nanosecond, or is past the last nanosecond a 64-bit count
// holds (then *out_of_range is set).
std::optional<sim::Time> parse_time(const std::string &text, bool *out_of_range = nullptr);
// The last instant of simulated time, about 292 years after power-on.
constexpr sim::Time kLastTime = INT64_MAX;
// The shortest exact form: 40ms, 2.5s, 100us, 250ns, 0s.
std::string format_time(sim::Time t);
// Fixed-width seconds with microseconds for the timeline: "   1.234567".
std::string stamp(sim::Time t);
// Seconds with microseconds, no padding: "1.234567s".
std::string at_text(sim::Time t);

}  // namespace tz2sim
