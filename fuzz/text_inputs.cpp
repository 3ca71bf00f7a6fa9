#include "text_inputs.h"

#include <algorithm>
#include <map>

#include "scenario.h"
#include "session.h"
#include "terminal.h"
#include "time_text.h"
#include "vcd.h"

namespace tz2fuzz {

namespace {

std::size_t line_count(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

std::string check_scenario_text(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // A time that reads must read back the same from its shortest form.
    const std::string first = text.substr(0, std::min(text.find('\n'), std::size_t{40}));
    if (auto t = tz2sim::parse_time(first)) {
        const std::string shown = tz2sim::format_time(*t);
        if (tz2sim::parse_time(shown) != t)
            return "time '" + first + "' reads as " + std::to_string(*t) + " but '" + shown +
                   "' does not read back";
    }
    tz2sim::ParseOptions po;
    po.line_exists = tz2sim::board_line_exists;
    const tz2sim::ParseResult r = tz2sim::parse_scenario("fuzz.tz2", text, po);
    const std::size_t lines = line_count(text);
    for (const tz2sim::ParseError &e : r.errors) {
        if (e.pos.line < 1 || static_cast<std::size_t>(e.pos.line) > lines || e.pos.column < 1)
            return "error outside the text: " + e.text();
        if (e.message.empty()) return "an error without a message at " + e.text();
    }
    if (!r.ok()) return "";
    sim::Time last = 0;
    for (const tz2sim::Statement &s : r.scenario.statements) {
        if (s.time < last) return "time goes backwards at line " + std::to_string(s.pos.line);
        last = s.time;
        if (s.time > r.scenario.end)
            return "line " + std::to_string(s.pos.line) + " is after the scenario's end";
        if (const auto *e = std::get_if<tz2sim::Expect>(&s.action); e && e->window) {
            if (*e->window < 0 || *e->window > sim::kNever - s.time)
                return "the window of line " + std::to_string(s.pos.line) +
                       " ends past the last nanosecond";
        }
    }
    return "";
}

std::string check_vcd_text(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    const auto vcd = sim::Vcd::parse(text, &error);
    if (!vcd) return error.empty() ? "a refused dump without a message" : "";
    sim::Time last = 0;
    for (const sim::Vcd::Change &c : vcd->changes) {
        if (c.signal >= vcd->signals.size()) return "a change of no declared signal";
        if (c.time < last) return "changes out of time order";
        if (c.value != '0' && c.value != '1' && c.value != 'x' && c.value != 'z')
            return std::string("a change to '") + c.value + "'";
        last = c.time;
    }
    if (vcd->end < last) return "the dump ends before its last change";
    if (vcd->signals.empty()) return "";
    // Replayed onto the Wiegand input lines, for a simulated second at most.
    sim::Terminal t;
    std::map<std::string, sim::PinId> mapping;
    mapping[vcd->signals[0].name] = sim::WiegandReader::kData0;
    if (vcd->signals.size() > 1 && vcd->signals[1].name != vcd->signals[0].name)
        mapping[vcd->signals[1].name] = sim::WiegandReader::kData1;
    t.board().xin0.release();
    t.board().xin1.release();
    t.board().line_replay().start(*vcd, mapping, t.now());
    t.run_for(std::min(vcd->end, sim::seconds(1)) + 1);
    for (const std::string &e : t.errors()) return "model error in the replay: " + e;
    return "";
}

}  // namespace tz2fuzz
