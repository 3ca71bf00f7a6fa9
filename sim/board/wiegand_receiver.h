// A door controller's Wiegand input on the terminal's Wiegand output lines:
// Data0 on GPB0 (TOUT0), Data1 on GPB1 (TOUT1).
//
// The lines idle high; a bit is a low pulse on one line, Data1 for a 1 ("+"),
// Data0 for a 0 ("_"). The receiver decodes only once both lines have been
// high for idle_to_arm (after load both lines are plain outputs at 0, which
// looks like both active); both lines low at once is no Wiegand signal: the
// frame in progress is marked broken and ended, and the receiver waits for
// both lines to idle again. A frame ends after frame_gap without a pulse.
// Each pulse's start (falling edge) and width are kept, so tests can check
// pulse widths and bit spacing. One listener call per edge, no polling.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/wiegand_codec.h"
#include "soc/gpio.h"

namespace sim {

using WiegandPulse = wiegand::Pulse;

struct WiegandFrame {
    std::string bits;
    std::vector<WiegandPulse> pulses;  // one per bit
    bool broken = false;               // cut short by both lines going low
    Time ended = 0;                    // when the gap (or the break) ended it
    // Time between the starts of consecutive pulses.
    std::vector<Time> spacings() const;
};

class WiegandReceiver {
  public:
    static constexpr Time kDefaultFrameGap = milliseconds(50);
    static constexpr Time kDefaultIdleToArm = milliseconds(2);

    WiegandReceiver(EventQueue &events, Gpio &gpio, PinId data0, PinId data1);

    void set_frame_gap(Time gap) { gap_ = gap; }
    void set_idle_to_arm(Time t) { idle_ = t; }
    Time frame_gap() const { return gap_; }
    bool armed() const { return armed_; }
    // Frames ended by the gap (or broken), oldest first, as many as the
    // GPIO's retention keeps; retained() has what they cover.
    const std::vector<WiegandFrame> &frames() const { return frames_.entries(); }
    const Record<WiegandFrame, &WiegandFrame::ended> &retained() const { return frames_; }
    // The frame being received.
    const WiegandFrame &partial() const { return current_; }
    // Every pulse kept since the last clear(), across frames.
    std::vector<WiegandPulse> pulses() const;
    void clear();

  private:
    void changed(int line, Time at, int level);
    void finish();

    EventQueue &events_;
    wiegand::PulseDecoder lines_;
    bool armed_ = false;
    std::optional<std::size_t> open_pulse_[2];  // index into current_.pulses
    EventQueue::Id arm_ev_ = 0;
    EventQueue::Id gap_ev_ = 0;
    Time gap_ = kDefaultFrameGap;
    Time idle_ = kDefaultIdleToArm;
    WiegandFrame current_;
    Record<WiegandFrame, &WiegandFrame::ended> frames_;
};

}  // namespace sim
