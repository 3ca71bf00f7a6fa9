// Cards as the scenario language writes them: a format and its fields, or a
// raw bit string, sent as Wiegand bit text ("+" for 1, "_" for 0, first bit
// sent first). The formats, their fields and parity rules are the virtual
// terminal's one codec (board/wiegand_codec.h), which the card reader uses
// too, so a scenario's card and the card the board sends never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/wiegand_codec.h"

namespace tz2sim {

using CardFormat = sim::wiegand::Format;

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

inline const char *format_name(CardFormat f) { return sim::wiegand::name_of(f); }
inline unsigned format_bits(CardFormat f) { return sim::wiegand::bits_of(f); }
// Largest facility (company) and number values of a format.
using sim::wiegand::max_facility;
using sim::wiegand::max_number;

struct DecodedCard : sim::wiegand::Decoded {
    // "26 bits, H10301 facility 12 number 3456, parity good"
    std::string describe(std::size_t nbits) const;
};

// Decodes bit text ("+" and "_").
DecodedCard decode_card(const std::string &bits);
// True when the bits are those of the card (format, fields and good parity).
bool card_matches(const Card &card, const std::string &bits);

// Bit text helpers: "0101" -> "_+_+"; returns false on other characters.
bool bits_from_digits(const std::string &digits, std::string &out);

}  // namespace tz2sim
