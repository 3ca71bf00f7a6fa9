#include "wiegand_analyser.h"

#include <algorithm>

namespace tz2sim {

void WiegandAnalyser::edge(int line, sim::Time t, int level) {
    using Seen = sim::wiegand::PulseDecoder::Seen;
    const Seen seen = lines_.edge(line, t, level);
    if (seen == Seen::Nothing) return;
    const bool long_low = long_low_[line];
    long_low_[line] = false;
    if (seen == Seen::Fall) return;
    // A low level longer than a pulse was shown as a level (see poll()).
    const sim::wiegand::Pulse &p = lines_.pulse();
    if (seen == Seen::Pulse && !long_low && p.width <= kMaxPulse) {
        pulses_.push_back({p.start, p.width, line});
    } else {
        if (seen == Seen::Pulse && !long_low) changes_.push_back({p.start, line, 0});
        changes_.push_back({t, line, 1});
    }
}

sim::Time WiegandAnalyser::gap() const {
    if (pulses_.size() < 2) return kMaxGap;
    const sim::Time mean =
        (pulses_.back().start - pulses_.front().start) / static_cast<sim::Time>(pulses_.size() - 1);
    return std::clamp<sim::Time>(3 * mean, kMinGap, kMaxGap);
}

void WiegandAnalyser::poll(sim::Time now, bool final, std::vector<Change> &changes,
                           std::vector<Frame> &frames) {
    for (int l = 0; l < 2; ++l)
        if (const auto fall = lines_.fall(l);
            fall && !long_low_[l] && (final || now - *fall > kMaxPulse)) {
            changes_.push_back({*fall, l, 0});
            long_low_[l] = true;
        }
    if (!pulses_.empty()) {
        const sim::Time last_end = pulses_.back().start + pulses_.back().width;
        if (final || now - last_end > gap()) {
            Frame f;
            f.start = pulses_.front().start;
            f.end = last_end;
            f.min_width = f.max_width = pulses_.front().width;
            for (const Pulse &p : pulses_) {
                f.bits.push_back(p.line == 1 ? '+' : '_');
                f.min_width = std::min(f.min_width, p.width);
                f.max_width = std::max(f.max_width, p.width);
            }
            if (pulses_.size() > 1)
                f.interval = (pulses_.back().start - pulses_.front().start) /
                             static_cast<sim::Time>(pulses_.size() - 1);
            frames.push_back(std::move(f));
            pulses_.clear();
        }
    }
    changes.insert(changes.end(), changes_.begin(), changes_.end());
    changes_.clear();
}

}  // namespace tz2sim
