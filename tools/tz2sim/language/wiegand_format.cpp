#include "wiegand_format.h"

namespace tz2sim {

namespace {

std::string fields_text(CardFormat f, std::uint32_t facility, std::uint32_t number) {
    const sim::wiegand::FormatInfo *i = sim::wiegand::info(f);
    return std::string(i->name) + " " + i->facility_word + " " + std::to_string(facility) +
           " number " + std::to_string(number);
}

}  // namespace

std::string Card::encode() const {
    if (format == CardFormat::Raw) return bits;
    std::string b = sim::wiegand::encode({format, facility, number});
    if (bad_parity) b[0] = b[0] == '1' ? '0' : '1';
    return sim::wiegand::as_text(b);
}

std::string Card::describe() const {
    if (format == CardFormat::Raw) return "bits " + bits;
    return fields_text(format, facility, number) + (bad_parity ? " parity bad" : "");
}

DecodedCard decode_card(const std::string &bits) {
    DecodedCard d;
    for (char c : bits)
        if (c != '+' && c != '_') return d;
    static_cast<sim::wiegand::Decoded &>(d) = sim::wiegand::decode(bits);
    return d;
}

std::string DecodedCard::describe(std::size_t nbits) const {
    std::string s = std::to_string(nbits) + " bits";
    if (!format) return s + ", no known format";
    return s + ", " + fields_text(*format, facility, number) +
           (parity_ok ? ", parity good" : ", parity bad");
}

bool card_matches(const Card &card, const std::string &bits) {
    if (card.format == CardFormat::Raw) return bits == card.bits;
    return bits == card.encode();
}

bool bits_from_digits(const std::string &digits, std::string &out) {
    out.clear();
    for (char c : digits) {
        if (c != '0' && c != '1') return false;
        out.push_back(c == '1' ? '+' : '_');
    }
    return true;
}

}  // namespace tz2sim
