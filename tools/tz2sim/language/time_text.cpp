#include "time_text.h"

#include <cstdio>

namespace tz2sim {

std::optional<sim::Time> parse_time(const std::string &text, bool *out_of_range) {
    if (out_of_range != nullptr) *out_of_range = false;
    std::size_t i = 0;
    std::string whole, frac;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole.push_back(text[i++]);
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac.push_back(text[i++]);
        if (frac.empty()) return std::nullopt;
    }
    if (whole.empty() && frac.empty()) return std::nullopt;
    // Units, like the words of the language, in any case (MS, Ms, ms).
    std::string unit = text.substr(i);
    for (char &c : unit)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
    // Exact decimal arithmetic: no binary fractions in simulated time. The
    // digits become nanoseconds one at a time, each step checked, so a time
    // past the 64-bit range is said to be one, never wrapped.
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (static_cast<int>(frac.size()) > scale_digits) return std::nullopt;
    std::string digits = whole + frac;
    digits.append(static_cast<std::size_t>(scale_digits) - frac.size(), '0');
    sim::Time t = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(t, 10, &t) || __builtin_add_overflow(t, c - '0', &t)) {
            if (out_of_range != nullptr) *out_of_range = true;
            return std::nullopt;
        }
    }
    return t;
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
