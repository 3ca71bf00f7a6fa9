/*
 * Resolves line names and builds the text that lists the switches, both from the wiring table. A
 * name is tried as a table entry first, then as a GPIO pin.
 */
#include "board/wiring.h"

#include <cctype>

namespace sim::wiring {

std::optional<Resolved> resolve(const std::string &name) {
    if (const WiredLine *l = find(name)) {
        if (l->on_expander) return Resolved{l, true, {0, 0}, l->xpin};
        return Resolved{l, false, l->pin, {0, 0}};
    }
    std::string upper = name;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto p = parse_pin(upper)) return Resolved{at(*p), false, *p, {0, 0}};
    return std::nullopt;
}

std::string switch_list(SwitchText how, const std::string &last) {
    std::string out;
    for (std::size_t k = 0; k < kSwitches.size(); ++k) {
        // With `last` as " or ", the plain list ends "tamper or bracket".
        if (k > 0) out += k + 1 == kSwitches.size() ? last : ", ";
        const std::string name(kSwitches[k]);
        if (how == SwitchText::Code)
            out += "`" + name + "`";
        else
            out += name;
        // The header's static_assert ensures that row() finds each switch, so the index stays in
        // range.
        if (how == SwitchText::WithPins) out += " (" + pin_name(kLines[row(name)].pin) + ")";
    }
    return out;
}

}  // namespace sim::wiring
