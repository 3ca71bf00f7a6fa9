#include "board/bell_probe.h"

#include <cmath>

namespace sim {

BellProbe::BellProbe(Gpio &gpio)
    : tone_line_(gpio.levels(kTone)),
      done_("the bell's tones", gpio.retention()),
      on_("the bell's on periods", gpio.retention()) {
    if (gpio.level(kEnable)) on_.push_back({0, std::nullopt});
    gpio.on_change(kEnable, [this](Time t, int level) {
        if (level) {
            on_.push_back({t, std::nullopt});
        } else if (!on_.empty() && !on_.back().off) {
            on_.back().off = t;
        }
    });
    gpio.on_change(kTone, [this](Time t, int) { toggled(t); });
}

std::size_t BellProbe::toggles_between(Time from, Time to) const {
    tone_line_.require(from);
    const std::size_t skip = tone_line_.dropped() == 0 ? 1 : 0;  // the power-on level
    const std::size_t a = std::max(skip, tone_line_.lower_bound(from));
    const std::size_t b = std::max(a, tone_line_.lower_bound(to));
    return b - a;
}

// Toggle spacings split into runs of equal spacing: a spacing within the
// tolerance of the run's mean extends it; one that does not ends it, and
// the run's last toggle begins the next with that spacing. A run of a
// single spacing (a pause, or the one odd step between two tones) is no
// tone; the toggle that ends a tone begins the next one.
void BellProbe::toggled(Time t) {
    if (toggles_seen_++ == 0) {
        first_ = last_ = t;
        return;
    }
    const Time spacing = t - last_;
    const double mean = spacings_ ? sum_ / static_cast<double>(spacings_) : 0.0;
    if (spacings_ != 0 &&
        std::fabs(static_cast<double>(spacing) - mean) <= tolerance_ * mean) {
        sum_ += static_cast<double>(spacing);
        ++spacings_;
    } else {
        if (auto tone = open_tone()) done_.push_back(*tone);
        first_ = last_;
        spacings_ = 1;
        sum_ = static_cast<double>(spacing);
    }
    last_ = t;
}

std::optional<BellProbe::Tone> BellProbe::open_tone() const {
    if (spacings_ < 2) return std::nullopt;
    Tone tone;
    tone.start = first_;
    tone.length = last_ - first_;
    tone.toggles = spacings_ + 1;
    tone.half_period = tone.length / static_cast<Time>(spacings_);
    tone.frequency_hz =
        static_cast<double>(spacings_) * 1e9 / (2.0 * static_cast<double>(tone.length));
    tone.end = last_;
    return tone;
}

BellProbe::Tone BellProbe::tone(std::size_t n) const {
    if (n == done_.total()) {
        if (auto open = open_tone()) return *open;
    }
    return done_.at(n);
}

std::vector<BellProbe::Tone> BellProbe::tones() const {
    std::vector<Tone> out = done_.entries();
    if (auto open = open_tone()) out.push_back(*open);
    return out;
}

}  // namespace sim
