#include "time_text.h"

#include <cstdio>

namespace tz2sim {

std::optional<sim::Time> parse_time(const std::string &text) {
    std::size_t i = 0;
    std::int64_t whole = 0;
    std::string frac;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        whole = whole * 10 + (text[i] - '0');
        if (whole > 1000000000000LL) return std::nullopt;
        digits = true;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac.push_back(text[i++]);
        if (frac.empty()) return std::nullopt;
        digits = true;
    }
    if (!digits) return std::nullopt;
    const std::string unit = text.substr(i);
    int scale_digits;  // nanoseconds per unit as a power of ten
    if (unit == "s")
        scale_digits = 9;
    else if (unit == "ms")
        scale_digits = 6;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
        scale_digits = 3;  // µ (micro sign or mu)
    else if (unit == "ns")
        scale_digits = 0;
    else
        return std::nullopt;
    // Exact decimal arithmetic: no binary fractions in simulated time.
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (static_cast<int>(frac.size()) > scale_digits) return std::nullopt;
    std::int64_t scale = 1;
    for (int k = 0; k < scale_digits; ++k) scale *= 10;
    std::int64_t t = whole * scale;
    std::int64_t f = 0;
    for (char c : frac) f = f * 10 + (c - '0');
    for (int k = static_cast<int>(frac.size()); k < scale_digits; ++k) f *= 10;
    return t + f;
}

std::string format_time(sim::Time t) {
    struct Unit {
        sim::Time ns;
        const char *name;
    };
    static const Unit units[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "us"}, {1, "ns"}};
    if (t == 0) return "0s";
    std::string sign;
    if (t < 0) {
        sign = "-";
        t = -t;
    }
    for (const Unit &u : units) {
        if (t < u.ns) continue;
        const sim::Time whole = t / u.ns;
        sim::Time rest = t % u.ns;
        std::string s = sign + std::to_string(whole);
        if (rest != 0) {
            // Up to three decimals, else fall through to the finer unit.
            if (u.ns >= 1000 && rest % (u.ns / 1000) == 0) {
                char buf[24];
                std::snprintf(buf, sizeof buf, "%03lld",
                              static_cast<long long>(rest / (u.ns / 1000)));
                std::string d = buf;
                while (d.back() == '0') d.pop_back();
                s += "." + d;
            } else {
                continue;
            }
        }
        return s + u.name;
    }
    return sign + std::to_string(t) + "ns";
}

std::string stamp(sim::Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4lld.%06lld", static_cast<long long>(t / 1000000000),
                  static_cast<long long>((t % 1000000000) / 1000));
    return buf;
}

std::string at_text(sim::Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06llds", static_cast<long long>(t / 1000000000),
                  static_cast<long long>((t % 1000000000) / 1000));
    return buf;
}

}  // namespace tz2sim
