// The page's commands and the WebSocket's origin check: everything here sees
// text from the network, so each word is checked against a fixed set or a
// number range before anything is built from it.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/board.h"
#include "board/wiring.h"
#include "panel.h"
#include "terminal.h"
#include "wiegand_format.h"

namespace tz2sim {

namespace {

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> w;
    std::istringstream in(text);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// A decimal number without sign, at most max.
bool number_in(const std::string &s, std::uint64_t max, std::uint64_t &v) {
    if (s.empty() || s.size() > 10) return false;
    v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= max;
}

bool is_key(const std::string &w) {
    if (w.size() != 1 || w[0] == 0) return false;
    for (const char k : sim::KeyMatrix::kKeys)
        if (k != 0 && k == w[0]) return true;
    return false;
}

// A speed factor as the page gives it: digits with at most one point, 0.1 to
// 100; the statement carries it rebuilt from the checked value.
bool speed_in(const std::string &s, std::string &canonical) {
    if (s.empty() || s.size() > 8) return false;
    int points = 0;
    for (const char c : s) {
        if (c == '.') ++points;
        else if (c < '0' || c > '9') return false;
    }
    if (points > 1 || s.front() == '.' || s.back() == '.') return false;
    const double v = std::strtod(s.c_str(), nullptr);
    if (!(v >= 0.1 && v <= 100)) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    canonical = buf;
    return true;
}

// Card timing, in whole microseconds: "pulse US", "interval US".
constexpr std::uint64_t kMaxPulseUs = 1000, kMaxIntervalUs = 100000;
constexpr std::size_t kMaxBits = 128;

}  // namespace

std::optional<std::string> panel_statement(const std::string &command, std::string &why) {
    const std::vector<std::string> w = words_of(command);
    why.clear();
    if (command.size() > 256 || w.empty()) {
        why = "an empty or overlong command";
        return std::nullopt;
    }
    const std::string &verb = w[0];
    // The clock and the board's start-up, which the bridge itself takes.
    if ((verb == "pause" || verb == "resume" || verb == "step" || verb == "reboot") &&
        w.size() == 1)
        return verb;
    if (verb == "speed" && w.size() == 2) {
        if (w[1] == "fast") return std::string("pace off");
        std::string factor;
        if (!speed_in(w[1], factor)) {
            why = "a speed is 0.1 to 100 (times real time), or fast";
            return std::nullopt;
        }
        return "pace " + factor + "x";
    }
    if ((verb == "press" || verb == "release") && w.size() == 2) {
        if (verb == "release" && w[1] == "all") return std::string("release all");
        if (!is_key(w[1])) {
            why = "not a key of the keypad";
            return std::nullopt;
        }
        return verb + " \"" + w[1] + "\"";
    }
    if (verb == "set" && w.size() == 3) {
        bool known = false;
        for (std::string_view sw : sim::wiring::kSwitches) known = known || w[1] == sw;
        if (!known || (w[2] != "low" && w[2] != "high" && w[2] != "released")) {
            why = "set takes " + sim::wiring::switch_list(sim::wiring::SwitchText::Plain, " or ") +
                  ", then low, high or released";
            return std::nullopt;
        }
        return "set " + w[1] + " " + w[2];
    }
    if (verb == "intercom" && w.size() == 2) {
        std::uint64_t id = 0;
        if (!number_in(w[1], 4095, id)) {
            why = "a caller ID is a number from 0 to 4095";
            return std::nullopt;
        }
        return "intercom id " + std::to_string(id);
    }
    if (verb == "card" && w.size() >= 3) {
        // card bits BITS [...] or card FORMAT FIELD NUMBER [...]
        std::string st = "card ";
        std::size_t i = 1;
        if (w[1] == "bits") {
            const std::string &bits = w[2];
            bool ok = !bits.empty() && bits.size() <= kMaxBits;
            for (const char c : bits) ok = ok && (c == '0' || c == '1' || c == '+' || c == '_');
            if (!ok) {
                why = "bits are 1 to 128 of 0, 1, + and _";
                return std::nullopt;
            }
            st += "bits " + bits;
            i = 3;
        } else {
            CardFormat f;
            if (w[1] == "26")
                f = CardFormat::H10301;
            else if (w[1] == "34")
                f = CardFormat::W34;
            else if (w[1] == "35")
                f = CardFormat::W35;
            else if (w[1] == "37")
                f = CardFormat::W37;
            else {
                why = "a card format is 26, 34, 35 or 37, or bits";
                return std::nullopt;
            }
            std::uint64_t field = 0, number = 0;
            if (w.size() < 4 || !number_in(w[2], max_facility(f), field) ||
                !number_in(w[3], max_number(f), number)) {
                why = std::string("the ") + format_name(f) + " format takes a " +
                      (f == CardFormat::W35 ? "company" : "facility") + " code up to " +
                      std::to_string(max_facility(f)) + " and a number up to " +
                      std::to_string(max_number(f));
                return std::nullopt;
            }
            st += std::string(f == CardFormat::H10301 ? "H10301" : w[1]) +
                  (f == CardFormat::W35 ? " company " : " facility ") + std::to_string(field) +
                  " number " + std::to_string(number);
            i = 4;
        }
        std::uint64_t pulse = 0, interval = 0;
        for (; i < w.size(); i += 2) {
            std::uint64_t v = 0;
            if (w[i] == "parity" && w[1] != "bits" && i + 1 < w.size() &&
                (w[i + 1] == "bad" || w[i + 1] == "good")) {
                st += " parity " + w[i + 1];
                continue;
            }
            const bool is_pulse = w[i] == "pulse", is_interval = w[i] == "interval";
            if ((!is_pulse && !is_interval) || i + 1 >= w.size() ||
                !number_in(w[i + 1], is_pulse ? kMaxPulseUs : kMaxIntervalUs, v) || v == 0) {
                why = "card timing is pulse US (1 to 1000) and interval US (1 to 100000)";
                return std::nullopt;
            }
            (is_pulse ? pulse : interval) = v;
        }
        if (pulse != 0 && interval != 0 && pulse >= interval) {
            why = "the pulse must be shorter than the bit interval";
            return std::nullopt;
        }
        if (pulse != 0) st += " pulse " + std::to_string(pulse) + "us";
        if (interval != 0) st += " interval " + std::to_string(interval) + "us";
        return st;
    }
    why = "not a command of the panel";
    return std::nullopt;
}

bool panel_origin_allowed(const std::string &host, const std::string &origin,
                          const std::string &bind, int port) {
    const std::string p = ":" + std::to_string(port);
    // The names the page may have been loaded under. A listener on every
    // address has no one name; the Host must then at least be a loopback one
    // or the address itself, never a name a DNS answer could point here.
    std::vector<std::string> names = {panel_host_name(bind) + p};
    if (bind == "127.0.0.1" || bind == "0.0.0.0") {
        names.push_back("127.0.0.1" + p);
        names.push_back("localhost" + p);
    }
    bool host_ok = false;
    for (const std::string &n : names) host_ok = host_ok || host == n;
    return host_ok && origin == "http://" + host;
}

namespace {

constexpr std::size_t kMinTokenChars = 16, kMaxTokenChars = 256;

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string panel_new_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("no random bytes for the panel's token: ") +
                                             std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (const unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

std::optional<std::string> panel_token_from_file(const std::string &path, std::string &why) {
    std::ifstream f(path);
    if (!f) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    std::getline(f, line);
    const std::size_t b = line.find_first_not_of(" \t\r");
    const std::size_t e = line.find_last_not_of(" \t\r");
    const std::string t = b == std::string::npos ? "" : line.substr(b, e - b + 1);
    bool ok = t.size() >= kMinTokenChars && t.size() <= kMaxTokenChars;
    for (const char c : t) ok = ok && token_char(c);
    if (!ok) {
        why = path + ": a panel token is one line of " + std::to_string(kMinTokenChars) + " to " +
              std::to_string(kMaxTokenChars) + " letters, digits, '-', '_', '.' or '~'";
        return std::nullopt;
    }
    return t;
}

bool panel_token_allowed(const std::string &target, const std::string &token) {
    if (token.empty()) return false;
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return false;
    // The query's one token= parameter; another of the same name refuses.
    std::optional<std::string> given;
    std::size_t at = q + 1;
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string param = target.substr(at, end - at);
        if (param.rfind("token=", 0) == 0) {
            if (given) return false;
            given = param.substr(6);
        }
        at = end + 1;
    }
    if (!given || given->size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>((*given)[i] ^ token[i]);
    return diff == 0;
}

}  // namespace tz2sim
