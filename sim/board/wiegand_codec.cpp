#include "board/wiegand_codec.h"

#include <stdexcept>

namespace sim::wiegand {

namespace {

// Positions are 1-based, over a '0'/'1' string.
int bit(const std::string &b, unsigned pos) { return b[pos - 1] == '1' ? 1 : 0; }

std::uint32_t field(const std::string &b, unsigned first, unsigned len) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < len; ++i) v = (v << 1) | static_cast<std::uint32_t>(bit(b, first + i));
    return v;
}

std::string with_parity(const FormatInfo &f, std::string b) {
    for (unsigned i = 0; i < f.parities; ++i) {
        const Parity &p = f.parity[i];
        int ones = 0;
        for (unsigned pos = p.from; pos <= p.to; ++pos)
            if (!p.two_of_three || (pos - p.from) % 3 != 2) ones += bit(b, pos);
        b[p.position - 1] = ((ones % 2) ^ (p.odd ? 1 : 0)) ? '1' : '0';
    }
    return b;
}

// '0'/'1' from either alphabet; nullopt for any other character.
std::optional<std::string> digits(const std::string &bits) {
    std::string d;
    for (char c : bits) {
        if (c == '0' || c == '_') d.push_back('0');
        else if (c == '1' || c == '+') d.push_back('1');
        else return std::nullopt;
    }
    return d;
}

std::uint32_t max_of(unsigned len) {
    return len == 0 ? 0 : static_cast<std::uint32_t>((1ull << len) - 1);
}

}  // namespace

const FormatInfo *info(Format f) {
    for (const FormatInfo &i : kFormats)
        if (i.format == f) return &i;
    return nullptr;
}

unsigned bits_of(Format f) { return info(f) ? info(f)->bits : 0; }
const char *name_of(Format f) { return info(f) ? info(f)->name : "raw"; }
std::uint32_t max_facility(Format f) { return info(f) ? max_of(info(f)->facility_len) : 0; }
std::uint32_t max_number(Format f) { return info(f) ? max_of(info(f)->number_len) : 0; }

std::string encode(const Card &card) {
    const FormatInfo *f = info(card.format);
    if (f == nullptr) throw std::invalid_argument("a raw Wiegand frame has no fields to encode");
    if (card.facility > max_of(f->facility_len))
        throw std::invalid_argument("Wiegand facility code too large");
    if (card.number > max_of(f->number_len))
        throw std::invalid_argument("Wiegand card number too large");
    std::string b(f->bits, '0');
    for (unsigned i = 0; i < f->facility_len; ++i)
        b[f->facility_first - 1 + i] = (card.facility >> (f->facility_len - 1 - i)) & 1u ? '1' : '0';
    for (unsigned i = 0; i < f->number_len; ++i)
        b[f->number_first - 1 + i] = (card.number >> (f->number_len - 1 - i)) & 1u ? '1' : '0';
    return with_parity(*f, b);
}

bool parity_ok(Format format, const std::string &bits) {
    const FormatInfo *f = info(format);
    const auto d = digits(bits);
    if (f == nullptr || !d || d->size() != f->bits) return false;
    return with_parity(*f, *d) == *d;
}

Decoded decode(const std::string &bits) {
    Decoded out;
    const auto d = digits(bits);
    if (!d) return out;
    for (const FormatInfo &f : kFormats) {
        if (d->size() != f.bits) continue;
        out.format = f.format;
        out.facility = field(*d, f.facility_first, f.facility_len);
        out.number = field(*d, f.number_first, f.number_len);
        out.parity_ok = with_parity(f, *d) == *d;
    }
    return out;
}

std::string as_text(const std::string &bits) {
    std::string s;
    for (char c : bits) s.push_back(c == '1' || c == '+' ? '+' : '_');
    return s;
}

std::string as_digits(const std::string &bits) {
    std::string s;
    for (char c : bits) s.push_back(c == '1' || c == '+' ? '1' : '0');
    return s;
}

}  // namespace sim::wiegand
