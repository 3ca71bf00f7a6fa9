// Wiegand card formats: encoding a card into its bits and decoding received
// bits for people to read. Bits are Wiegand bit text, "+" for 1 and "_" for 0,
// first bit sent first.
//
// The formats (bit 1 sent first): H10301 26 bits (P, facility 8, number
// 16, P), 34 bits (P, facility 16, number 16, P), 35 bits (P, P, company 12,
// number 20, P) and 37 bits H10304 (P, facility 16, number 19, P). Encoding
// and the parity rules are the card reader's own (board/wiegand_reader.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tz2sim {

enum class CardFormat { Raw, H10301, W34, W35, W37 };

struct Card {
    CardFormat format = CardFormat::Raw;
    std::string bits;            // Raw: the bit text as given
    std::uint32_t facility = 0;  // company code for the 35-bit format
    std::uint32_t number = 0;
    bool bad_parity = false;  // send with the first parity bit inverted

    // The bit text to send.
    std::string encode() const;
    // "H10301 facility 12 number 3456", "bits +_+"
    std::string describe() const;
};

const char *format_name(CardFormat f);
unsigned format_bits(CardFormat f);
// Largest facility (company) and number values of a format.
std::uint32_t max_facility(CardFormat f);
std::uint32_t max_number(CardFormat f);

struct DecodedCard {
    std::optional<CardFormat> format;  // none: no known format has this length
    std::uint32_t facility = 0;
    std::uint32_t number = 0;
    bool parity_ok = false;
    // "26 bits, H10301 facility 12 number 3456, parity good"
    std::string describe(std::size_t nbits) const;
};

// Decodes bit text ("+" and "_" only).
DecodedCard decode_card(const std::string &bits);
// True when the bits are those of the card (format, fields and good parity).
bool card_matches(const Card &card, const std::string &bits);

// Bit text helpers: "0101" -> "_+_+"; returns false on other characters.
bool bits_from_digits(const std::string &digits, std::string &out);

}  // namespace tz2sim
