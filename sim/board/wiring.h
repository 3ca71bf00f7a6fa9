// The board's wiring: every line the module or the board uses, once, with its
// pin, its name, the short names a scenario may use for it and what it is for.
// The board names its pins from here, the scenario language resolves line
// names here, and the line lists, the status report and the traces show the
// lines in this table's order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "soc/gpio.h"

namespace sim {

// Pins by port letter: gpb(0) is GPB0.
constexpr PinId gpa(unsigned bit) { return {0, bit}; }
constexpr PinId gpb(unsigned bit) { return {1, bit}; }
constexpr PinId gpc(unsigned bit) { return {2, bit}; }
constexpr PinId gpd(unsigned bit) { return {3, bit}; }
constexpr PinId gpe(unsigned bit) { return {4, bit}; }
constexpr PinId gpf(unsigned bit) { return {5, bit}; }
constexpr PinId gpg(unsigned bit) { return {6, bit}; }
constexpr PinId gph(unsigned bit) { return {7, bit}; }

// A pin of the keypad expander (PCA9535): port 0 or 1, bit 0 to 7.
struct ExpanderPin {
    unsigned port;
    unsigned bit;
    constexpr unsigned index() const { return port * 8 + bit; }  // 0-15
    bool operator==(const ExpanderPin &) const = default;
};
constexpr ExpanderPin expander_pin(unsigned index) { return {index / 8, index % 8}; }

struct WiredLine {
    // A line is on a GPIO pin of the SoC or on a pin of the keypad expander.
    bool on_expander;
    PinId pin;             // on_expander false
    ExpanderPin xpin;      // on_expander true
    const char *name;      // the board's name ("HOOK"), or the pin's own ("GPC5")
    const char *alias;     // a scenario's short name ("hook"), or nullptr
    const char *description;
};

namespace wiring {

constexpr WiredLine gpio(PinId pin, const char *name, const char *description,
                         const char *alias = nullptr) {
    return {false, pin, {0, 0}, name, alias, description};
}
constexpr WiredLine expander(unsigned index, const char *name, const char *description) {
    return {true, {0, 0}, expander_pin(index), name, nullptr, description};
}

// GPIO lines first, then the expander's sixteen pins in port and bit order.
inline constexpr std::array kLines = {
    gpio(gpb(0), "WIEG_OUT_D0", "Wiegand output Data0 (TOUT0)"),
    gpio(gpb(1), "WIEG_OUT_D1", "Wiegand output Data1 (TOUT1)"),
    gpio(gpg(9), "XIN0", "digital input XIN0, Wiegand input Data0", "xin0"),
    gpio(gpg(10), "XIN1", "digital input XIN1, Wiegand input Data1", "xin1"),
    gpio(gpf(1), "HOOK", "intercom hook switch (low: off hook)", "hook"),
    gpio(gpf(2), "ITC_DATA", "intercom caller-ID line"),
    gpio(gpf(3), "TAMPER", "tamper switch (high: tamper)", "tamper"),
    gpio(gpf(5), "BRACKET_TAMPER", "bracket tamper switch (low: tamper)", "bracket"),
    gpio(gpg(8), "KEYPAD_INT", "keypad expander /INT (EINT16)"),
    gpio(gpe(14), "I2C_SCL", "I2C clock to the expander"),
    gpio(gpe(15), "I2C_SDA", "I2C data to the expander"),
    gpio(gpd(8), "BELL_ON", "bell on"),
    gpio(gpd(13), "BELL_TONE", "bell tone"),
    gpio(gpg(0), "OUT_R", "output switched by R/r"),
    gpio(gpd(9), "OUT_C", "output switched by C/c"),
    gpio(gpg(4), "OUT_D", "output switched by D/d"),
    gpio(gpd(10), "OUT_S", "output switched by S/s"),
    gpio(gpd(11), "OUT_I", "output switched by I (low) / i (high)"),
    gpio(gpd(12), "OUT_U", "output switched by U/u"),
    gpio(gpd(14), "OUT_J", "output switched by J/j"),
    gpio(gpd(15), "OUT_K", "output switched by K/k"),
    gpio(gpg(12), "OUT_N", "output switched by N (low) / n (high)"),
    gpio(gpg(14), "USB_PWR1", "USB power switch 1"),
    gpio(gpg(15), "USB_PWR2", "USB power switch 2"),
    gpio(gph(10), "RF_PWR", "RF module power line (low: on)"),
    gpio(gpc(5), "GPC5", "set high at load"),
    gpio(gpc(6), "GPC6", "kept at load"),
    gpio(gpc(7), "GPC7", "kept at load"),
    gpio(gph(0), "GPH0", "set low at load"),
    gpio(gph(1), "GPH1", "set high at load"),
    gpio(gph(9), "GPH9", "set high at load"),
    expander(0, "KP_RF_ON", "RF module power (keypad expander)"),
    expander(1, "KP_P01", "keypad expander port 0 bit 1"),
    expander(2, "KP_IND2", "indicator (keypad expander)"),
    expander(3, "KP_IND3", "indicator (keypad expander)"),
    expander(4, "KP_P04", "keypad expander port 0 bit 4"),
    expander(5, "KP_ROW2", "key matrix row 2"),
    expander(6, "KP_ROW1", "key matrix row 1"),
    expander(7, "KP_ROW0", "key matrix row 0"),
    expander(8, "KP_COL0", "key matrix column 0"),
    expander(9, "KP_COL1", "key matrix column 1"),
    expander(10, "KP_COL2", "key matrix column 2"),
    expander(11, "KP_COL3", "key matrix column 3"),
    expander(12, "KP_COL4", "key matrix column 4"),
    expander(13, "KP_COL5", "key matrix column 5"),
    expander(14, "KP_COL6", "key matrix column 6"),
    expander(15, "KP_COL7", "key matrix column 7"),
};

constexpr bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

inline constexpr std::size_t kNone = kLines.size();

// The table's row of a line by its name or alias, in any letter case; kNone
// when there is none. (Rows by index, not by pointer: a constant expression
// stays one under the sanitizers.)
constexpr std::size_t row(std::string_view name) {
    for (std::size_t i = 0; i < kLines.size(); ++i)
        if (same_name(kLines[i].name, name) ||
            (kLines[i].alias != nullptr && same_name(kLines[i].alias, name)))
            return i;
    return kNone;
}
// The GPIO pin of a board line; a name that is not one fails to compile
// where it is used in a constant expression.
constexpr PinId pin(std::string_view name) {
    const std::size_t i = row(name);
    if (i == kNone || kLines[i].on_expander) throw "no GPIO line of that name";
    return kLines[i].pin;
}
inline const WiredLine *find(std::string_view name) {
    const std::size_t i = row(name);
    return i == kNone ? nullptr : &kLines[i];
}
// The table's line on a GPIO pin, or nullptr.
inline const WiredLine *at(PinId p) {
    for (const WiredLine &l : kLines)
        if (!l.on_expander && l.pin == p) return &l;
    return nullptr;
}
inline const WiredLine &at(ExpanderPin p) {
    for (const WiredLine &l : kLines)
        if (l.on_expander && l.xpin == p) return l;
    return kLines.back();  // index() is 0-15: every expander pin has its row
}

// The lines a scenario sets by their short names (the table's aliases), in
// the order help and messages list them.
inline constexpr std::array<std::string_view, 5> kSwitches = {"hook", "xin0", "xin1", "tamper",
                                                              "bracket"};
constexpr bool switches_are_the_aliases() {
    std::size_t aliases = 0;
    for (const WiredLine &l : kLines) aliases += l.alias != nullptr;
    if (aliases != kSwitches.size()) return false;
    for (std::string_view sw : kSwitches) {
        const std::size_t i = row(sw);
        if (i == kNone || kLines[i].alias == nullptr || std::string_view(kLines[i].alias) != sw)
            return false;
    }
    return true;
}
static_assert(switches_are_the_aliases(), "kSwitches lists every alias of the table once");
// "hook, xin0, ..., bracket" (`last` before the last one); with their pins
// ("hook (GPF1)"), or each as `code`.
enum class SwitchText { Plain, WithPins, Code };
std::string switch_list(SwitchText how = SwitchText::Plain, const std::string &last = ", ");

// A name a scenario may use for a line: the table's names and aliases and
// any GPIO pin's own name ("GPB0"). Resolves to the line's table entry, or
// for a pin the table does not list, to the pin alone.
struct Resolved {
    const WiredLine *line = nullptr;  // nullptr: a GPIO pin outside the table
    bool on_expander = false;
    PinId pin{0, 0};
    ExpanderPin xpin{0, 0};
};
std::optional<Resolved> resolve(const std::string &name);

}  // namespace wiring

}  // namespace sim
