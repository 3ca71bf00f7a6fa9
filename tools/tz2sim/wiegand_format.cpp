#include "wiegand_format.h"

#include <vector>

#include "board/wiegand_reader.h"

namespace tz2sim {

namespace {

// Field positions are 1-based bit numbers as the formats are usually written.
struct Layout {
    unsigned bits;
    unsigned facility_first, facility_len;
    unsigned number_first, number_len;
};

Layout layout(CardFormat f) {
    switch (f) {
        case CardFormat::H10301:
            return {26, 2, 8, 10, 16};
        case CardFormat::W34:
            return {34, 2, 16, 18, 16};
        case CardFormat::W35:
            return {35, 3, 12, 15, 20};
        case CardFormat::W37:
            return {37, 2, 16, 18, 19};
        case CardFormat::Raw:
            break;
    }
    return {0, 0, 0, 0, 0};
}

using Bits = std::vector<int>;  // index 1..n, index 0 unused

// The reader's own encoding and parity rules, so a scenario's card and the
// card the board sends can never disagree.
sim::wiegand::Format sim_format(CardFormat f) {
    switch (f) {
        case CardFormat::W34:
            return sim::wiegand::Format::Bits34;
        case CardFormat::W35:
            return sim::wiegand::Format::Bits35;
        case CardFormat::W37:
            return sim::wiegand::Format::H10304;
        default:
            return sim::wiegand::Format::H10301;
    }
}

std::uint32_t get_field(const Bits &b, unsigned first, unsigned len) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < len; ++i) v = (v << 1) | static_cast<std::uint32_t>(b[first + i]);
    return v;
}

}  // namespace

const char *format_name(CardFormat f) {
    switch (f) {
        case CardFormat::H10301:
            return "H10301";
        case CardFormat::W34:
            return "34-bit";
        case CardFormat::W35:
            return "35-bit";
        case CardFormat::W37:
            return "37-bit";
        case CardFormat::Raw:
            break;
    }
    return "raw";
}

unsigned format_bits(CardFormat f) { return layout(f).bits; }

std::uint32_t max_facility(CardFormat f) {
    const Layout l = layout(f);
    return l.facility_len == 0 ? 0 : static_cast<std::uint32_t>((1ull << l.facility_len) - 1);
}

std::uint32_t max_number(CardFormat f) {
    const Layout l = layout(f);
    return l.number_len == 0 ? 0 : static_cast<std::uint32_t>((1ull << l.number_len) - 1);
}

std::string Card::encode() const {
    if (format == CardFormat::Raw) return bits;
    std::string b = sim::wiegand::encode({sim_format(format), facility, number});
    if (bad_parity) b[0] = b[0] == '1' ? '0' : '1';
    return sim::wiegand::as_text(b);
}

std::string Card::describe() const {
    if (format == CardFormat::Raw) return "bits " + bits;
    std::string s = format_name(format);
    s += format == CardFormat::W35 ? " company " : " facility ";
    s += std::to_string(facility) + " number " + std::to_string(number);
    if (bad_parity) s += " parity bad";
    return s;
}

DecodedCard decode_card(const std::string &bits) {
    DecodedCard d;
    for (CardFormat f : {CardFormat::H10301, CardFormat::W34, CardFormat::W35, CardFormat::W37}) {
        const Layout l = layout(f);
        if (bits.size() != l.bits) continue;
        Bits b(l.bits + 1, 0);
        for (unsigned i = 0; i < l.bits; ++i) {
            if (bits[i] != '+' && bits[i] != '_') return d;
            b[i + 1] = bits[i] == '+';
        }
        d.format = f;
        d.facility = get_field(b, l.facility_first, l.facility_len);
        d.number = get_field(b, l.number_first, l.number_len);
        std::string digits;
        for (unsigned i = 1; i <= l.bits; ++i) digits.push_back(b[i] ? '1' : '0');
        d.parity_ok = sim::wiegand::parity_ok(sim_format(f), digits);
    }
    return d;
}

std::string DecodedCard::describe(std::size_t nbits) const {
    std::string s = std::to_string(nbits) + " bits";
    if (!format) return s + ", no known format";
    s += ", ";
    s += format_name(*format);
    s += *format == CardFormat::W35 ? " company " : " facility ";
    s += std::to_string(facility) + " number " + std::to_string(number);
    s += parity_ok ? ", parity good" : ", parity bad";
    return s;
}

bool card_matches(const Card &card, const std::string &bits) {
    if (card.format == CardFormat::Raw) return bits == card.bits;
    return bits == card.encode();
}

bool bits_from_digits(const std::string &digits, std::string &out) {
    out.clear();
    for (char c : digits) {
        if (c == '0')
            out.push_back('_');
        else if (c == '1')
            out.push_back('+');
        else
            return false;
    }
    return true;
}

}  // namespace tz2sim
