#include "board/bell_probe.h"

#include <algorithm>
#include <cmath>

namespace sim {

BellProbe::BellProbe(Gpio &gpio) {
    if (gpio.level(kEnable)) on_.push_back({0, std::nullopt});
    gpio.on_change(kEnable, [this](Time t, int level) {
        if (level) {
            on_.push_back({t, std::nullopt});
        } else if (!on_.empty() && !on_.back().off) {
            on_.back().off = t;
        }
    });
    gpio.on_change(kTone, [this](Time t, int) { toggles_.push_back(t); });
}

std::vector<BellProbe::OnPeriod> BellProbe::enable_periods() const { return on_; }

std::size_t BellProbe::toggles_between(Time from, Time to) const {
    return static_cast<std::size_t>(std::count_if(toggles_.begin(), toggles_.end(),
                                                  [&](Time t) { return t >= from && t < to; }));
}

std::vector<BellProbe::Tone> BellProbe::tones() const {
    // Split the toggle spacings into runs of equal spacing. A spacing that
    // fits neither its neighbours' runs (a pause, or the one odd step
    // between two tones) belongs to no tone.
    std::vector<Tone> out;
    const std::size_t n = toggles_.size();
    if (n < 2) return out;
    auto close = [&](Time a, double mean) {
        return std::fabs(static_cast<double>(a) - mean) <= tolerance_ * mean;
    };
    std::size_t i = 0;  // first toggle of the run being built
    while (i + 1 < n) {
        const Time first = toggles_[i + 1] - toggles_[i];
        std::size_t j = i + 1;  // last toggle of the run
        double sum = static_cast<double>(first);
        while (j + 1 < n &&
               close(toggles_[j + 1] - toggles_[j], sum / static_cast<double>(j - i))) {
            sum += static_cast<double>(toggles_[j + 1] - toggles_[j]);
            ++j;
        }
        const std::size_t spacings = j - i;
        if (spacings >= 2) {
            Tone tone;
            tone.start = toggles_[i];
            tone.length = toggles_[j] - toggles_[i];
            tone.toggles = spacings + 1;
            tone.half_period = tone.length / static_cast<Time>(spacings);
            tone.frequency_hz =
                static_cast<double>(spacings) * 1e9 / (2.0 * static_cast<double>(tone.length));
            out.push_back(tone);
            i = j;  // the toggle that ends a tone begins the next one
        } else {
            ++i;  // a lone spacing: a pause
        }
    }
    return out;
}

}  // namespace sim
