// A listener at the intercom bell: GPD8 switches the bell on, GPD13 is its
// tone line, a square wave whose half period is one level of the line.
//
// It reports what one would hear: each tone (a run of evenly spaced toggles
// of GPD13) with its start, length and frequency, and GPD8's on and off
// times. Everything comes from the pins' change listeners.
#pragma once

#include <optional>
#include <vector>

#include "soc/gpio.h"

namespace sim {

class BellProbe {
  public:
    static constexpr PinId kEnable{3, 8};
    static constexpr PinId kTone{3, 13};

    struct Tone {
        Time start;   // first toggle
        Time length;  // from the first toggle to the last
        std::size_t toggles;
        Time half_period;  // mean spacing of the toggles
        double frequency_hz;
    };
    struct OnPeriod {
        Time on;
        std::optional<Time> off;  // still on when empty
    };

    explicit BellProbe(Gpio &gpio);

    // Toggles whose spacing stays within this fraction of the tone's mean
    // half period belong to one tone (the default allows 5 %).
    void set_tolerance(double fraction) { tolerance_ = fraction; }

    std::vector<Tone> tones() const;
    // GPD8 high periods since power-on (a period open at power-on starts at 0).
    std::vector<OnPeriod> enable_periods() const;
    const std::vector<Time> &toggles() const { return toggles_; }
    // GPD13 toggles in [from, to).
    std::size_t toggles_between(Time from, Time to) const;

  private:
    std::vector<Time> toggles_;
    std::vector<OnPeriod> on_;
    double tolerance_ = 0.05;
};

}  // namespace sim
