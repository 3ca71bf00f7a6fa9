// A Wiegand card reader on the terminal's input port, as a real one drives
// it: Data0 on GPG9 (EINT17) and Data1 on GPG10 (EINT18), both idle high;
// each bit is one active-low pulse, on Data1 for a 1 and on Data0 for a 0.
//
// Backend (tests): send a raw bit string, present a card in one of the
// standard formats (its parity bits from the codec, board/wiegand_codec.h), inject glitches.
// Pulses are scheduled as events, two per pulse (its fall and its rise).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "board/wiegand_codec.h"
#include "board/wiring.h"
#include "soc/gpio.h"

namespace sim {

class WiegandReader {
  public:
    static constexpr PinId kData0 = wiring::pin("XIN0");
    static constexpr PinId kData1 = wiring::pin("XIN1");

    WiegandReader(EventQueue &clock, Gpio &gpio);

    // Plugged in, the reader holds both lines high (now).
    void connect();
    bool connected() const { return connected_; }

    // The common reader timing is 50 us pulses every 2 ms.
    void set_pulse_width(Time width) { width_ = width; }
    void set_bit_interval(Time interval) { interval_ = interval; }
    void set_frame_gap(Time gap) { frame_gap_ = gap; }
    Time pulse_width() const { return width_; }
    Time bit_interval() const { return interval_; }
    // Each bit's pulse starts up to `max` early or late, drawn from `rng`
    // (the terminal's generator, so runs repeat). 0 turns it off.
    void set_jitter(Time max, std::mt19937_64 &rng);

    // Sends a frame of '0'/'1' (or '_'/'+') characters. The first pulse
    // starts at `at`; by default now, or, while an earlier frame is still
    // being sent, one frame gap after its end. Returns the time the last
    // pulse ends.
    Time send(const std::string &bits, std::optional<Time> at = std::nullopt);
    Time present(const wiegand::Card &card, std::optional<Time> at = std::nullopt);
    // One extra low pulse on Data0 (line 0) or Data1 (line 1).
    void glitch(int line, Time at, Time width);

    // When the last scheduled pulse ends (0 when nothing was sent).
    Time busy_until() const { return busy_until_; }
    std::size_t pulses() const { return pulses_; }

  private:
    void pulse(PinId pin, Time start, Time width);

    EventQueue &clock_;
    Gpio &gpio_;
    Time width_ = microseconds(50);
    Time interval_ = milliseconds(2);
    Time frame_gap_ = milliseconds(250);
    Time jitter_ = 0;
    std::mt19937_64 *rng_ = nullptr;
    Time busy_until_ = 0;
    std::size_t pulses_ = 0;
    bool connected_ = false;
};

}  // namespace sim
