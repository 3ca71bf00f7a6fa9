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

}  // namespace sim::wiring
