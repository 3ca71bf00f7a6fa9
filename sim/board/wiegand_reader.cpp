#include "board/wiegand_reader.h"

#include <stdexcept>

namespace sim {

namespace wiegand {

namespace {

struct Layout {
    unsigned bits;
    unsigned facility_bits;
    unsigned number_bits;
    unsigned first_field;  // position (1-based) of the facility's first bit
};

Layout layout_of(Format f) {
    switch (f) {
        case Format::H10301:
            return {26, 8, 16, 2};
        case Format::Bits34:
            return {34, 16, 16, 2};
        case Format::Bits35:
            return {35, 12, 20, 3};
        case Format::H10304:
            return {37, 16, 19, 2};
    }
    throw std::invalid_argument("unknown Wiegand format");
}

// Bits are 1-based positions in a '0'/'1' string.
int bit(const std::string &b, unsigned pos) { return b[pos - 1] == '1' ? 1 : 0; }
void set(std::string &b, unsigned pos, int v) { b[pos - 1] = v ? '1' : '0'; }

int ones(const std::string &b, unsigned from, unsigned to) {
    int n = 0;
    for (unsigned p = from; p <= to; ++p) n += bit(b, p);
    return n;
}

// The 35-bit format's interleaved parities: two of every three positions.
int ones_two_of_three(const std::string &b, unsigned from, unsigned to) {
    int n = 0;
    for (unsigned p = from; p <= to; ++p)
        if ((p - from) % 3 != 2) n += bit(b, p);
    return n;
}

// The parity bits a frame of format f must carry, computed from its data
// bits (and, for the 35-bit format, from its inner parity bits in order).
std::string with_parity(Format f, std::string b) {
    switch (f) {
        case Format::H10301:
            set(b, 1, ones(b, 2, 13) % 2);        // even
            set(b, 26, 1 - ones(b, 14, 25) % 2);  // odd
            break;
        case Format::Bits34:
            set(b, 1, ones(b, 2, 17) % 2);
            set(b, 34, 1 - ones(b, 18, 33) % 2);
            break;
        case Format::Bits35:
            set(b, 2, ones_two_of_three(b, 3, 34) % 2);       // even over 3, 4, 6, 7, ...
            set(b, 35, 1 - ones_two_of_three(b, 2, 34) % 2);  // odd over 2, 3, 5, 6, ...
            set(b, 1, 1 - ones(b, 2, 35) % 2);                // odd over all the rest
            break;
        case Format::H10304:
            set(b, 1, ones(b, 2, 19) % 2);
            set(b, 37, 1 - ones(b, 19, 36) % 2);
            break;
    }
    return b;
}

}  // namespace

unsigned bits_of(Format f) { return layout_of(f).bits; }

std::string encode(const Card &card) {
    const Layout l = layout_of(card.format);
    if (card.facility >> l.facility_bits != 0)
        throw std::invalid_argument("Wiegand facility code too large");
    if (card.number >> l.number_bits != 0)
        throw std::invalid_argument("Wiegand card number too large");
    std::string b(l.bits, '0');
    unsigned pos = l.first_field;
    for (unsigned i = l.facility_bits; i-- > 0;) set(b, pos++, (card.facility >> i) & 1u);
    for (unsigned i = l.number_bits; i-- > 0;) set(b, pos++, (card.number >> i) & 1u);
    return with_parity(card.format, b);
}

bool parity_ok(Format f, const std::string &bits) {
    if (bits.size() != bits_of(f)) return false;
    for (char c : bits)
        if (c != '0' && c != '1') return false;
    return with_parity(f, bits) == bits;
}

std::string as_text(const std::string &bits) {
    std::string s;
    for (char c : bits) s.push_back(c == '1' || c == '+' ? '+' : '_');
    return s;
}

}  // namespace wiegand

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
