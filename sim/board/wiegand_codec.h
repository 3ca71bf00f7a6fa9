// Wiegand card formats: one table from which a card's frame is encoded, a
// frame decoded and its parity checked. Frames are bit strings, bit 1 (sent
// first) first, as '0'/'1' or as the driver's bit text '_'/'+'.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sim::wiegand {

// Raw is a frame given bit by bit, in no format.
enum class Format { Raw, H10301, W34, W35, W37 };

// A parity bit at `position` (1-based) over the positions from..to; with
// two_of_three only the first two of every three positions from `from`
// count (the 35-bit format's interleaved parities).
struct Parity {
    unsigned position;
    bool odd;
    unsigned from, to;
    bool two_of_three = false;
};

struct FormatInfo {
    Format format;
    const char *name;           // "H10301", "34-bit", ...
    const char *facility_word;  // "facility", or "company" for the 35-bit format
    unsigned bits;
    unsigned facility_first, facility_len;  // 1-based first position, length
    unsigned number_first, number_len;
    // Computed in this order (a later one may cover an earlier one's bit).
    std::array<Parity, 3> parity;
    unsigned parities;
};

inline constexpr std::array<FormatInfo, 4> kFormats = {{
    {Format::H10301, "H10301", "facility", 26, 2, 8, 10, 16,
     {{{1, false, 2, 13}, {26, true, 14, 25}, {}}}, 2},
    {Format::W34, "34-bit", "facility", 34, 2, 16, 18, 16,
     {{{1, false, 2, 17}, {34, true, 18, 33}, {}}}, 2},
    {Format::W35, "35-bit", "company", 35, 3, 12, 15, 20,
     {{{2, false, 3, 34, true}, {35, true, 2, 34, true}, {1, true, 2, 35}}}, 3},
    {Format::W37, "37-bit", "facility", 37, 2, 16, 18, 19,
     {{{1, false, 2, 19}, {37, true, 19, 36}, {}}}, 2},
}};

// The format's row; nullptr for Raw.
const FormatInfo *info(Format f);
unsigned bits_of(Format f);  // 0 for Raw
const char *name_of(Format f);
std::uint32_t max_facility(Format f);
std::uint32_t max_number(Format f);

struct Card {
    Format format;
    std::uint32_t facility;  // the company code of the 35-bit format
    std::uint32_t number;
};

// The frame as '0'/'1'. Throws std::invalid_argument when a field does not
// fit its format or the format is Raw.
std::string encode(const Card &card);
// True when the frame (either alphabet) carries the parity bits of format f.
bool parity_ok(Format f, const std::string &bits);

struct Decoded {
    std::optional<Format> format;  // none: no format has this length, or not bits
    std::uint32_t facility = 0;
    std::uint32_t number = 0;
    bool parity_ok = false;
};
Decoded decode(const std::string &bits);

// "0"/"1" (or already "_"/"+") to the driver's bit text "_"/"+", and back.
std::string as_text(const std::string &bits);
std::string as_digits(const std::string &bits);

}  // namespace sim::wiegand
