// A small reader of Value Change Dump files (IEEE 1364), enough for logic
// analyser captures: the timescale, the signals and their scalar changes.
// Vectors of one bit count as scalars; wider vectors and reals are skipped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "time/event_queue.h"

namespace sim {

struct Vcd {
    struct Signal {
        std::string id;     // the short identifier code
        std::string name;   // the reference name ("D0")
        std::string scope;  // the enclosing scopes, dot-separated ("libsigrok")
        unsigned width = 1;
    };
    struct Change {
        Time time;           // simulated time (ns) from the dump's time 0
        std::size_t signal;  // index into signals
        char value;          // '0', '1', 'x' or 'z'
    };

    std::int64_t timescale_ps = 1000;  // one time unit of the dump
    std::vector<Signal> signals;
    std::vector<Change> changes;  // in time order, as dumped
    Time end = 0;                 // the last time stamp

    // By reference name or by full name ("libsigrok.D0").
    std::optional<std::size_t> find(const std::string &name) const;
    // One signal's changes (including its values at time 0).
    std::vector<Change> changes_of(std::size_t signal) const;

    // A replayed file is read whole; larger ones are refused.
    static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

    // Nullopt with a message in *error when the text is not a dump this
    // reader understands: "LINE:COLUMN: what" (load: "FILE:LINE:COLUMN: what").
    // Time stamps whose nanoseconds pass the 64-bit range are such errors.
    static std::optional<Vcd> parse(const std::string &text, std::string *error = nullptr);
    static std::optional<Vcd> load(const std::string &path, std::string *error = nullptr);
};

}  // namespace sim
