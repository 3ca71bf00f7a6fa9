#include "panel_state.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "session.h"
#include "time_text.h"

namespace tz2sim {

namespace {

// The lines the logic-analyser view draws, top to bottom, by their names in
// the line table.
const char *const kAnalyserLines[] = {"KEYPAD_INT",  "I2C_SCL",     "I2C_SDA", "XIN0",      "XIN1",
                                      "WIEG_OUT_D0", "WIEG_OUT_D1", "BELL_ON", "BELL_TONE", "OUT_R",
                                      "OUT_C",       "OUT_D",       "OUT_S",   "OUT_I",     "OUT_U",
                                      "OUT_J",       "OUT_K",       "OUT_N"};

// The outputs the command interpreter switches, with their commands. The
// door relay is the one on R/r, the output the door application drives.
struct Output {
    const char *line;
    const char *commands;
    const char *use;
};
const Output kOutputs[] = {{"OUT_R", "R/r", "door relay"},
                           {"OUT_C", "C/c", ""},
                           {"OUT_D", "D/d", ""},
                           {"OUT_S", "S/s", ""},
                           {"OUT_I", "I/i", "low when on"},
                           {"OUT_U", "U/u", ""},
                           {"OUT_J", "J/j", ""},
                           {"OUT_K", "K/k", ""},
                           {"OUT_N", "N/n", "low when on"}};

const BoardLine &line_named(const char *name) {
    for (const BoardLine &l : board_line_pins())
        if (l.name == name) return l;
    return board_line_pins().front();  // the tables above name only lines of the table
}

std::string seconds_text(sim::Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(t) / 1e9);
    return buf;
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0.
std::size_t utf8_length(const std::string &s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    if (n == 0 || i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

// Text as a JSON string: UTF-8 kept as it is, any other byte as the
// replacement character (a WebSocket's text must be UTF-8).
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += s[i];
        } else if (c >= 0x20 && c < 0x7F) {
            out += s[i];
        } else if (c < 0x80) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (const std::size_t n = utf8_length(s, i); n > 0) {
            out.append(s, i, n);
            i += n - 1;
        } else {
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

void PanelState::configure(SessionConfig &cfg) {
    // A page that connects is sent the last kTraceWindow of the lines and
    // kListWindow timeline lines; updates come every few tens of
    // milliseconds of wall time, which a fast pace makes seconds.
    cfg.keep_back = std::max(cfg.keep_back, kTraceWindow + sim::seconds(10));
    cfg.timeline_recent = std::max(cfg.timeline_recent, kListWindow);
}

std::string PanelState::update(Session &s) {
    const Time now = s.now();
    const Time to = now > kTraceLag ? now - kTraceLag : 0;
    std::string m = message(s, false, log_seen_, lcd_seen_, tl_seen_, trace_seen_, to);
    skip(s);
    return m;
}

void PanelState::skip(Session &s) {
    const Time now = s.now();
    const Time to = now > kTraceLag ? now - kTraceLag : 0;
    log_seen_ = s.terminal().log().size();
    lcd_seen_ = s.terminal().lcd_calls().size();
    tl_seen_ = s.timeline().written();
    trace_seen_ = std::max(trace_seen_, to);
}

std::string PanelState::window(Session &s) const {
    // Called right after update(): the lists end where the update's did.
    const auto back = [](std::size_t n) { return n > kListWindow ? n - kListWindow : 0; };
    return message(s, true, back(log_seen_), back(lcd_seen_), back(tl_seen_),
                   trace_seen_ > kTraceWindow ? trace_seen_ - kTraceWindow : 0, trace_seen_);
}

std::string PanelState::message(Session &s, bool full, std::size_t log_from, std::size_t lcd_from,
                                std::size_t tl_from, Time trace_from, Time trace_to) const {
    sim::Terminal &t = s.terminal();
    const sim::Board &b = t.board();
    std::ostringstream o;
    o << "{\"type\":\"state\",\"full\":" << (full ? "true" : "false")
      << ",\"t\":" << seconds_text(s.now()) << ",\"loaded\":" << (t.loaded() ? "true" : "false");

    std::string keys;
    for (unsigned r = 0; r < sim::KeyMatrix::kRows; ++r)
        for (unsigned c = 0; c < sim::KeyMatrix::kColumns; ++c) {
            const char k = sim::KeyMatrix::kKeys[r * sim::KeyMatrix::kColumns + c];
            if (k != 0 && b.keys.closed(r, sim::KeyMatrix::kColumns - 1 - c)) keys += k;
        }
    o << ",\"keys\":" << json_string(keys);
    const unsigned ind = b.indicators();
    o << ",\"ind\":[" << ((ind & 0x04) ? 1 : 0) << "," << ((ind & 0x08) ? 1 : 0) << "]"
      << ",\"rf\":" << b.rf_power() << ",\"rfLine\":" << t.level("RF_PWR")
      << ",\"expanderAbsent\":" << (t.expander_absent() ? "true" : "false");

    o << ",\"outputs\":[";
    bool first = true;
    for (const Output &out : kOutputs) {
        const BoardLine &l = line_named(out.line);
        o << (first ? "" : ",") << "{\"name\":" << json_string(l.name)
          << ",\"pin\":" << json_string(sim::pin_name(l.pin))
          << ",\"cmd\":" << json_string(out.commands) << ",\"use\":" << json_string(out.use)
          << ",\"level\":" << t.level(l.pin) << "}";
        first = false;
    }
    o << "],\"usb\":[" << t.level("USB_PWR1") << "," << t.level("USB_PWR2") << "]"
      << ",\"wout\":[" << t.level("WIEG_OUT_D0") << "," << t.level("WIEG_OUT_D1") << "]";
    o << ",\"inputs\":{\"hook\":" << t.level("HOOK") << ",\"xin0\":" << t.level("XIN0")
      << ",\"xin1\":" << t.level("XIN1") << ",\"tamper\":" << t.level("TAMPER")
      << ",\"bracket\":" << t.level("BRACKET_TAMPER")
      << ",\"reader\":" << (s.devices().reader_plugged() ? "true" : "false") << "}";

    o << ",\"bell\":{\"on\":" << t.level("BELL_ON") << ",\"tone\":" << t.level("BELL_TONE");
    try {
        const std::size_t bells = s.devices().bell_count();
        o << ",\"count\":" << bells;
        if (bells > 0) {
            const BellHeard h = s.devices().bell(bells - 1);
            o << ",\"ringing\":" << (h.ringing ? "true" : "false") << ",\"hz\":" << h.frequency_hz
              << ",\"what\":" << json_string(h.what) << ",\"at\":" << seconds_text(h.start);
        }
    } catch (const Unavailable &) {
    }
    o << "}";

    const auto expiry = t.watchdog_expiry();
    o << ",\"wdt\":{\"armed\":" << (expiry ? "true" : "false");
    if (expiry) o << ",\"expires\":" << seconds_text(*expiry);
    try {
        const auto resets = t.resets().empty() ? std::vector<ResetSeen>{} : s.devices().resets();
        // The latest: the board may have been reset, and loaded, again since.
        if (!resets.empty())
            o << ",\"reset\":{\"t\":" << seconds_text(resets.back().time)
              << ",\"cause\":" << json_string(resets.back().cause)
              << ",\"count\":" << resets.size() << "}";
    } catch (const Unavailable &) {
    }
    o << "}";

    const auto &log = t.log();
    o << ",\"log\":[";
    for (std::size_t i = log_from; i < log.size(); ++i)
        o << (i == log_from ? "" : ",") << "[" << seconds_text(log[i].time) << ","
          << json_string(log[i].text) /* the page trims the line end */ << "]";
    const auto &lcd = t.lcd_calls();
    o << "],\"lcd\":[";
    for (std::size_t i = lcd_from; i < lcd.size(); ++i) {
        std::string text = lcd[i].entry;
        if (text == "write") {
            char buf[32];
            std::snprintf(buf, sizeof buf, " 0x%02X 0x%02X", lcd[i].first & 0xFF,
                          lcd[i].second & 0xFF);
            text += buf;
        }
        o << (i == lcd_from ? "" : ",") << "[" << seconds_text(lcd[i].time) << ","
          << json_string(text) << "]";
    }
    // The timeline keeps its last lines for the panel (PanelState::configure).
    const Timeline &tl = s.timeline();
    o << "],\"tl\":[";
    const std::size_t tl_start = std::max(tl_from, tl.recent_first());
    for (std::size_t i = tl_start; i < tl.written(); ++i)
        o << (i == tl_start ? "" : ",") << json_string(tl.recent()[i - tl.recent_first()]);
    o << "]";

    // The logic analyser: each line's changes in (trace_from, trace_to], and
    // in a window its level at trace_from first.
    o << ",\"trace\":{\"from\":" << seconds_text(trace_from) << ",\"to\":" << seconds_text(trace_to)
      << ",\"lines\":[";
    if (trace_to > trace_from || full) {
        const std::vector<VcdSignal> signals = s.recent_trace(trace_from);
        const auto &table = board_line_pins();
        first = true;
        for (const char *name : kAnalyserLines) {
            std::size_t i = 0;
            while (i < table.size() && table[i].name != name) ++i;
            if (i >= table.size() || i >= signals.size()) continue;
            const auto &ch = signals[i].changes;
            o << (first ? "" : ",") << "{\"name\":" << json_string(signals[i].name) << ",\"c\":[";
            first = false;
            // The first change after trace_from, and the level before it.
            auto it =
                std::upper_bound(ch.begin(), ch.end(), trace_from,
                                 [](Time v, const sim::LevelChange &c) { return v < c.time; });
            bool any = false;
            if (full) {
                const int before =
                    it == ch.begin() ? (ch.empty() ? 1 : ch.front().level) : std::prev(it)->level;
                o << "[" << seconds_text(trace_from) << "," << before << "]";
                any = true;
            }
            for (; it != ch.end() && it->time <= trace_to; ++it) {
                o << (any ? "," : "") << "[" << seconds_text(it->time) << "," << it->level << "]";
                any = true;
            }
            o << "]}";
        }
    }
    o << "]}}";
    return o.str();
}

}  // namespace tz2sim
