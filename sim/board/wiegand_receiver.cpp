/*
 * Rebuilds Wiegand frames from level changes on two GPIO lines. Each change goes through
 * changed(), which feeds the pulse decoder and then, by armed_, either waits for idle or collects
 * bits in current_. finish() moves current_ to the kept frames when the gap timer runs out or both
 * lines go low. An event id of 0 means no timer is pending.
 */
#include "board/wiegand_receiver.h"

namespace sim {

std::vector<Time> WiegandFrame::spacings() const {
    std::vector<Time> out;
    for (std::size_t i = 1; i < pulses.size(); ++i)
        out.push_back(pulses[i].start - pulses[i - 1].start);
    return out;
}

WiegandReceiver::WiegandReceiver(EventQueue &events, Gpio &gpio, PinId data0, PinId data1)
    : events_(events),
      lines_(gpio.level(data0), gpio.level(data1)),
      frames_("the Wiegand receiver's frames", gpio.retention()) {
    gpio.on_change(data0, [this](Time at, int lv) { changed(0, at, lv); });
    gpio.on_change(data1, [this](Time at, int lv) { changed(1, at, lv); });
    // Starts the idle timer if both lines are already high; otherwise arming waits for an edge.
    changed(0, events_.now(), lines_.level(0));
}

void WiegandReceiver::changed(int line, Time at, int level) {
    const auto seen = lines_.edge(line, at, level);
    if (!armed_) {
        if (lines_.level(0) && lines_.level(1)) {
            if (arm_ev_ == 0)
                arm_ev_ = events_.schedule_in(idle_, [this] {
                    arm_ev_ = 0;
                    armed_ = true;
                });
        } else if (arm_ev_ != 0) {
            events_.cancel(arm_ev_);
            arm_ev_ = 0;
        }
        return;
    }
    if (!lines_.level(0) && !lines_.level(1)) {
        // Set before finish() copies the frame. The fall that led here is not added as a bit.
        current_.broken = true;
        finish();
        armed_ = false;
        return;
    }
    if (seen == wiegand::PulseDecoder::Seen::Fall) {
        if (gap_ev_ != 0) events_.cancel(gap_ev_);
        gap_ev_ = 0;
        current_.bits += lines_.pulse().bit;
        current_.pulses.push_back(lines_.pulse());
        open_pulse_[line] = current_.pulses.size() - 1;
    } else if (seen == wiegand::PulseDecoder::Seen::Pulse && open_pulse_[line]) {
        WiegandPulse &p = current_.pulses[*open_pulse_[line]];
        p.width = lines_.pulse().width;
        open_pulse_[line].reset();
        // The gap counts from a rise and the next fall cancels it: at the default 50 ms, a fall 49
        // ms later continues the frame.
        gap_ev_ = events_.schedule_in(gap_, [this] {
            gap_ev_ = 0;
            finish();
        });
    }
}

void WiegandReceiver::finish() {
    if (gap_ev_ != 0) events_.cancel(gap_ev_);
    gap_ev_ = 0;
    open_pulse_[0].reset();
    open_pulse_[1].reset();
    if (!current_.bits.empty()) {
        current_.ended = events_.now();
        frames_.push_back(current_);
    }
    current_ = WiegandFrame{};
}

std::vector<WiegandPulse> WiegandReceiver::pulses() const {
    std::vector<WiegandPulse> out;
    for (const WiegandFrame &f : frames_.entries()) out.insert(out.end(), f.pulses.begin(), f.pulses.end());
    out.insert(out.end(), current_.pulses.begin(), current_.pulses.end());
    return out;
}

void WiegandReceiver::clear() {
    frames_.clear();
    current_ = WiegandFrame{};
    open_pulse_[0].reset();
    open_pulse_[1].reset();
}

}  // namespace sim
