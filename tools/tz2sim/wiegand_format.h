// Wiegand card formats: encoding a card into its bits and decoding received
// bits for people to read. Bits are Wiegand bit text, "+" for 1 and "_" for 0,
// first bit sent first.
//
// | format | bits | layout (bit 1 first)                        | parity | | H10301 | 26   | P,
// facility 8, number 16, P                 | 1 even over 2-13, 26 odd over 14-25      | | 34     |
// 34   | P, facility 16, number 16, P                | 1 even over 2-17, 34 odd over 18-33      |
// | 35     | 35   | P, P, company 12, number 20, P              | 2 even over 3,4,6,7,...; 35 odd
// over     | |        |      |                                             | 2,3,5,6,...; 1 odd
// over 2-35             | | 37     | 37   | P, facility 16, number 19, P (H10304)       | 1 even
// over 2-19, 37 odd over 19-36      |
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
