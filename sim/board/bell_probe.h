// A listener at the intercom bell: GPD8 switches the bell on, GPD13 is its
// tone line, a square wave whose half period is one level of the line.
//
// It reports what one would hear: each tone (a run of evenly spaced toggles
// of GPD13) with its start, length and frequency, and GPD8's on and off
// times. Everything comes from the pins' change listeners; the toggles
// themselves are GPD13's level history, not a second copy of it, and each
// toggle is looked at once, as it happens. Tones and on periods keep what
// the GPIO's retention says, as the history does.
#pragma once

#include <optional>
#include <vector>

#include "board/wiring.h"
#include "soc/gpio.h"

namespace sim {

class BellProbe {
  public:
    static constexpr PinId kEnable = wiring::pin("BELL_ON");
    static constexpr PinId kTone = wiring::pin("BELL_TONE");

    struct Tone {
        Time start;   // first toggle
        Time length;  // from the first toggle to the last
        std::size_t toggles;
        Time half_period;  // mean spacing of the toggles
        double frequency_hz;
        Time end;  // the last toggle (start + length)
    };
    struct OnPeriod {
        Time on;
        std::optional<Time> off;  // still on when empty
    };
    // GPD13's toggles: its level history without the power-on level.
    class Toggles {
      public:
        explicit Toggles(const LevelHistory &h) : h_(h) {}
        std::size_t size() const { return h_.size() - skip(); }
        bool empty() const { return size() == 0; }
        Time operator[](std::size_t i) const { return h_.entries()[i + skip()].time; }
        Time back() const { return h_.back().time; }

      private:
        std::size_t skip() const { return h_.dropped() == 0 ? 1 : 0; }
        const LevelHistory &h_;
    };

    explicit BellProbe(Gpio &gpio);

    // Toggles whose spacing stays within this fraction of the tone's mean
    // half period belong to one tone (the default allows 5 %). A change
    // applies to the toggles that come after it.
    void set_tolerance(double fraction) { tolerance_ = fraction; }

    // The tones kept, the last one possibly still going on.
    std::vector<Tone> tones() const;
    // Tones since power-on, the one going on included (numbered from 0).
    std::size_t tone_count() const { return done_.total() + (open_tone() ? 1 : 0); }
    // Tone n since power-on; NotRetained if it is no longer kept.
    Tone tone(std::size_t n) const;
    std::size_t tones_dropped() const { return done_.dropped(); }
    // GPD8 high periods kept (a period open at power-on starts at 0).
    std::vector<OnPeriod> enable_periods() const { return on_.entries(); }
    Toggles toggles() const { return Toggles(tone_line_); }
    // GPD13 toggles in [from, to); NotRetained when the history no longer reaches `from`.
    std::size_t toggles_between(Time from, Time to) const;

  private:
    void toggled(Time t);
    std::optional<Tone> open_tone() const;

    const LevelHistory &tone_line_;
    // Kept by their end, so that a tone is kept as long as it reaches the window.
    Record<Tone, &Tone::end> done_;
    Record<OnPeriod, &OnPeriod::on> on_;
    double tolerance_ = 0.05;
    // The run of evenly spaced toggles being built.
    std::size_t toggles_seen_ = 0;
    Time first_ = 0, last_ = 0;  // its first and last toggle
    std::size_t spacings_ = 0;
    double sum_ = 0;  // of its spacings
};

}  // namespace sim
