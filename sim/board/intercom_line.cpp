#include "board/intercom_line.h"

namespace sim {

IntercomLine::IntercomLine(EventQueue &clock, Gpio &gpio) : clock_(clock), gpio_(gpio) {}

std::vector<IntercomLine::Level> IntercomLine::frames(unsigned id, unsigned repeats) const {
    std::vector<Level> out;
    for (unsigned r = 0; r < repeats; ++r) {
        for (unsigned k = 0; k < 12; ++k) {
            const Symbol &s = ((id >> k) & 1u) ? timing_.one : timing_.zero;
            out.push_back({0, s.low});
            out.push_back({1, s.high});
        }
        out.push_back({0, timing_.end.low});
        out.push_back({1, timing_.end.high});
    }
    return out;
}

Time IntercomLine::send_levels(const std::vector<Level> &levels, std::optional<Time> at) {
    Time t = at ? *at : (busy_until_ > clock_.now() ? busy_until_ : clock_.now());
    Time last = t;
    for (const Level &l : levels) {
        edge_at(t, l.level);
        last = t;
        t += l.length;
    }
    if (t > busy_until_) busy_until_ = t;
    return last;
}

Time IntercomLine::send_id(unsigned id, unsigned repeats, std::optional<Time> at) {
    return send_levels(frames(id, repeats), at);
}

void IntercomLine::edge_at(Time at, int level) {
    clock_.schedule_at(at, [this, level] { gpio_.drive(kData, level); });
    ++edges_;
}

}  // namespace sim
