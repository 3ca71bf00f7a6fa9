// A switch or digital input wired to one GPIO input pin of the SoC.
//
// Backend: a steady level, changed now or at a given time, and glitches:
// the line shows another level for a while and then its steady level again,
// so the majority read of the pin can be tested against register reads.
// The line drives its pin from construction; release() leaves the pin to
// another device (XIN0 and XIN1 are also the Wiegand input lines).
#pragma once

#include <optional>
#include <string>

#include "soc/gpio.h"

namespace sim {

class InputLine {
  public:
    InputLine(EventQueue &events, Gpio &gpio, PinId pin, std::string name, int level);

    const std::string &name() const { return name_; }
    PinId pin() const { return pin_; }
    // The steady level (a glitch in progress does not change it).
    int level() const { return steady_; }

    void set_level(int level);
    void set_level_at(Time at, int level);
    void set_level_in(Time delay, int level) { set_level_at(events_.now() + delay, level); }
    // From `at`, the line shows `level` for `width`, then its steady level.
    void glitch(Time at, Time width, int level);
    // Stops driving the pin; a later set_level drives it again.
    void release();

  private:
    void apply();

    EventQueue &events_;
    Gpio &gpio_;
    PinId pin_;
    std::string name_;
    int steady_;
    std::optional<int> glitch_;
    bool driving_ = true;
};

}  // namespace sim
