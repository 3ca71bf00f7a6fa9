#include "board/line_replay.h"

#include <optional>
#include <stdexcept>

namespace sim {

LineReplay::LineReplay(EventQueue &clock, Gpio &gpio) : clock_(clock), gpio_(gpio) {}

std::size_t LineReplay::start(const Vcd &vcd, const std::map<std::string, PinId> &mapping,
                              Time at) {
    std::map<std::size_t, PinId> pins;
    for (const auto &[name, pin] : mapping) {
        auto idx = vcd.find(name);
        if (!idx) throw std::invalid_argument("the recording has no signal '" + name + "'");
        pins[*idx] = pin;
    }
    std::map<std::size_t, char> last;
    std::size_t n = 0;
    for (const Vcd::Change &c : vcd.changes) {
        auto p = pins.find(c.signal);
        if (p == pins.end()) continue;
        auto l = last.find(c.signal);
        if (l != last.end() && l->second == c.value) continue;  // not a change
        last[c.signal] = c.value;
        const PinId pin = p->second;
        const std::optional<int> level = c.value == '0'   ? std::optional<int>(0)
                                         : c.value == '1' ? std::optional<int>(1)
                                                          : std::nullopt;
        const Time when = at + c.time;
        pending_.push_back(
            clock_.schedule_at(when, [this, pin, level] { gpio_.drive(pin, level); }));
        if (when > end_) end_ = when;
        ++n;
    }
    if (at + vcd.end > end_) end_ = at + vcd.end;
    return n;
}

void LineReplay::cancel() {
    for (EventQueue::Id id : pending_) clock_.cancel(id);
    pending_.clear();
}

}  // namespace sim
