/*
 * Turns a string of bits into timed falls and rises of two GPIO lines, queued on the event clock
 * rather than driven at once. present() encodes a card and hands the bits to send(), which checks
 * the timing, places each bit on an interval grid and passes it to pulse(); glitch() goes to
 * pulse() directly. Both paths can push busy_until_ forward, and a later send() without a start
 * time waits behind it.
 */
#include "board/wiegand_reader.h"

#include <stdexcept>

namespace sim {

WiegandReader::WiegandReader(EventQueue &clock, Gpio &gpio) : clock_(clock), gpio_(gpio) {}

void WiegandReader::connect() {
    connected_ = true;
    gpio_.drive(kData0, 1);
    gpio_.drive(kData1, 1);
}

void WiegandReader::set_jitter(Time max, std::mt19937_64 &rng) {
    jitter_ = max < 0 ? -max : max;
    rng_ = &rng;
}

void WiegandReader::pulse(PinId pin, Time start, Time width) {
    clock_.schedule_at(start, [this, pin] { gpio_.drive(pin, 0); });
    clock_.schedule_at(start + width, [this, pin] { gpio_.drive(pin, 1); });
    // Keeps the latest end, since a glitch may end before a frame that is already queued.
    if (start + width > busy_until_) busy_until_ = start + width;
    ++pulses_;
}

Time WiegandReader::send(const std::string &bits, std::optional<Time> at) {
    if (width_ <= 0 || interval_ <= width_)
        throw std::invalid_argument("Wiegand pulse must be shorter than the bit interval");
    // Jitter may move a pulse by less than half the gap between pulses, so
    // pulses never overlap or change their order.
    if (jitter_ > 0 && 2 * jitter_ >= interval_ - width_)
        throw std::invalid_argument("Wiegand jitter too large for the bit interval");
    Time start = at ? *at : clock_.now();
    if (!at && busy_until_ > clock_.now()) start = busy_until_ + frame_gap_;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const char c = bits[i];
        if (c != '0' && c != '1' && c != '_' && c != '+')
            throw std::invalid_argument(std::string("not a Wiegand bit: ") + c);
        Time s = start + static_cast<Time>(i) * interval_;
        if (jitter_ > 0 && rng_ != nullptr) {
            // With jitter_ 3 the span is 7, so the draw is 0 to 6 and the shift -3 to +3.
            const auto span = static_cast<std::uint64_t>(2 * jitter_ + 1);
            s += static_cast<Time>((*rng_)() % span) - jitter_;
        }
        if (s < clock_.now()) s = clock_.now();
        pulse(c == '1' || c == '+' ? kData1 : kData0, s, width_);
    }
    return busy_until_;
}

Time WiegandReader::present(const wiegand::Card &card, std::optional<Time> at) {
    return send(wiegand::encode(card), at);
}

void WiegandReader::glitch(int line, Time at, Time width) {
    pulse(line ? kData1 : kData0, at, width);
}

}  // namespace sim
