// Reading the I2C bus record as expander transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soc/i2c_bus.h"
#include "terminal.h"

namespace tz2test {

// One transfer to the expander as the driver makes them: a write of one
// register ("S 40+ cc+ vv+ P") or a read of one ("S 40+ cc+ Sr 41+ vv- P").
struct ExpanderTransfer {
    std::uint64_t number = 0;
    bool read = false;
    int command = -1;
    int value = -1;  // the data byte as the master saw it
    sim::Time start = 0;
    sim::Time end = 0;
    std::string text;
};

inline std::vector<ExpanderTransfer> expander_transfers(const sim::I2cBus &bus, std::uint64_t after,
                                                        std::uint64_t upto = UINT64_MAX) {
    std::vector<ExpanderTransfer> out;
    for (const sim::I2cRecord &r : bus.record()) {
        if (r.transfer <= after || r.transfer > upto) continue;
        if (out.empty() || out.back().number != r.transfer) {
            out.push_back({});
            out.back().number = r.transfer;
            out.back().start = r.start;
            out.back().text = bus.transfer_text(r.transfer);
        }
        ExpanderTransfer &t = out.back();
        t.end = r.end;
        using K = sim::I2cRecord::Kind;
        if (r.kind == K::RepeatedStart) t.read = true;
        if (r.kind == K::Write && t.command < 0)
            t.command = r.byte;
        else if (r.kind == K::Write || r.kind == K::Read)
            t.value = r.byte;
    }
    return out;
}

// The writes of one register among the transfers, in order.
inline std::vector<int> writes_of(const std::vector<ExpanderTransfer> &ts, int command) {
    std::vector<int> v;
    for (const auto &t : ts)
        if (!t.read && t.command == command) v.push_back(t.value);
    return v;
}

// The transfers of the first pass among them: up to its re-arm's read of
// port 1, the reads of it that follow a write of configuration 0 = 0x00.
inline std::vector<ExpanderTransfer> first_pass(std::vector<ExpanderTransfer> ts) {
    bool armed = false;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        if (!ts[i].read && ts[i].command == 6 && ts[i].value == 0x00) armed = true;
        if (armed && ts[i].read && ts[i].command == 1 &&
            (i + 1 == ts.size() || !(ts[i + 1].read && ts[i + 1].command == 1))) {
            ts.resize(i + 1);
            break;
        }
    }
    return ts;
}

// Runs the terminal to just after the next jiffy tick, so that a test can
// reason in whole jiffies from there.
inline void run_to_just_after_tick(sim::Terminal &t, sim::Time after = sim::microseconds(1)) {
    const sim::Time jiffy = sim::Kernel::kJiffy;
    const sim::Time next = (t.now() / jiffy + 1) * jiffy + after;
    t.run_for(next - t.now());
}

}  // namespace tz2test
