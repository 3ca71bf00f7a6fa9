#include "shell.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "scenario.h"
#include "session.h"
#include "time_text.h"

namespace tz2sim {

namespace {

const char *kHelp =
    "Statements of the scenario language take effect at once, or at their time:\n"
    "  process app            press 5            card H10301 facility 12 number 3456\n"
    "  app open               hold K for 3s      set hook low\n"
    "  app read loop          type \"1234#\"       after 1s press 0\n"
    "  app write \"F+_+\"       expect app reads \"5\" within 100ms\n"
    "Shell commands:\n"
    "  run TIME               advance simulated time (run 2s, run 40ms)\n"
    "  status                 outputs, indicators, RF, USB power, bell, watchdog, last events\n"
    "  pace real|Nx|off       run at real time, N times real time, or as fast as possible\n"
    "  lines                  the board's line names\n"
    "  help, quit\n"
    "docs/scenarios.md has the whole language.\n";

// Stops at b == e, so an all-blank string gives an empty one.
std::string trim(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

}  // namespace

double parse_pace(const std::string &text) {
    if (text == "off" || text == "0") return 0;
    if (text == "real" || text == "realtime") return 1;
    std::string t = text;
    if (!t.empty() && (t.back() == 'x' || t.back() == 'X')) t.pop_back();
    char *end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Text such as "x" is empty once its suffix is gone, and "10xy" leaves unread characters.
    // Writing !(v > 0) rather than v <= 0 also refuses NaN.
    if (t.empty() || end == nullptr || *end != 0 || !(v > 0)) return -1;
    return v;
}

int run_shell(std::istream &in, std::ostream &out, const ShellOptions &opts) {
    SessionConfig cfg;
    cfg.seed = opts.seed;
    cfg.detail = opts.detail;
    cfg.file = "<shell>";
    cfg.loopback = opts.loopback;
    cfg.reader = opts.reader;
    cfg.module_path = opts.module_path;
    cfg.sink = [&](const std::string &line) { out << line << "\n" << std::flush; };
    std::ofstream vcd;
    if (!opts.vcd.empty()) {
        vcd.open(opts.vcd, std::ios::binary);
        cfg.vcd = &vcd;
        cfg.vcd_comment = "tz2sim shell, seed " + std::to_string(opts.seed);
    }
    Session s(cfg);
    s.load();
    s.timeline().flush(s.now());
    double pace = opts.pace;
    std::deque<Statement> statements;      // stable: expectations point into it
    std::vector<const Statement *> later;  // statements whose time has not come, in time order
    std::size_t failures_shown = 0;

    const auto advance = [&](Time target) {
        const auto wall0 = std::chrono::steady_clock::now();
        const Time sim0 = s.now();
        const auto step_to = [&](Time t) {
            if (pace <= 0) {
                s.advance_to(t);
                return;
            }
            while (s.now() < t) {
                s.advance_to(std::min(t, s.now() + sim::milliseconds(10)));
                s.timeline().flush(s.now());
                const auto due = wall0 + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                             static_cast<double>(s.now() - sim0) / pace));
                std::this_thread::sleep_until(due);
            }
        };
        while (!later.empty() && later.front()->time <= target) {
            const Statement *st = later.front();
            later.erase(later.begin());
            step_to(st->time);
            s.execute(*st);
        }
        step_to(target);
        s.timeline().flush(s.now());
    };

    int lineno = 0;
    std::string line;
    for (;;) {
        if (opts.prompt) out << "tz2sim " << at_text(s.now()) << "> " << std::flush;
        if (!std::getline(in, line)) break;
        ++lineno;
        const std::string cmd = trim(line);
        if (cmd.empty() || cmd[0] == '#') continue;
        std::istringstream words(cmd);
        std::string w;
        words >> w;
        if (w == "quit" || w == "exit") break;
        if (w == "help") {
            out << kHelp;
            continue;
        }
        if (w == "status") {
            out << s.status() << std::flush;
            continue;
        }
        if (w == "lines") {
            for (const BoardLine &l : board_line_pins())
                out << "  " << s.line_label(l.pin) << ": " << l.role << "\n";
            for (unsigned p = 0; p < 16; ++p)
                out << "  " << expander_pin_name(p) << ": keypad expander port " << p / 8 << " bit "
                    << p % 8 << "\n";
            out << "  switches: hook, xin0, xin1, tamper, bracket\n";
            continue;
        }
        if (w == "pace") {
            std::string v;
            words >> v;
            const double p = parse_pace(v);
            if (p < 0) {
                out << "<shell>:" << lineno
                    << ": error: expected 'real', a factor such as 10x, or 'off'\n";
                continue;
            }
            pace = p;
            continue;
        }
        if (w == "run") {
            std::string v;
            words >> v;
            const auto t = parse_time(v);
            if (!t) {
                const std::size_t run_at = line.find("run");
                const std::size_t col = v.empty() ? line.size() + 2 : line.find(v, run_at + 3) + 1;
                out << "<shell>:" << lineno << ":" << col
                    << ": error: expected a time after 'run' (such as 2s or 40ms)\n";
                continue;
            }
            advance(s.now() + *t);
        } else {
            ParseOptions po;
            po.line_exists = board_line_exists;
            po.start = s.now();
            po.processes = s.process_names();
            po.allow_board_options = false;
            // Parse the line as line `lineno` of the session, for the messages.
            ParseResult r = parse_scenario(
                "<shell>", std::string(static_cast<std::size_t>(lineno - 1), '\n') + line, po);
            if (!r.ok()) {
                for (const ParseError &e : r.errors) out << e.text() << "\n";
                continue;
            }
            for (Statement &st : r.scenario.statements) {
                statements.push_back(std::move(st));
                const Statement *sp = &statements.back();
                if (sp->time <= s.now()) {
                    s.execute(*sp);
                } else {
                    auto it = later.begin();
                    while (it != later.end() && (*it)->time <= sp->time) ++it;
                    later.insert(it, sp);
                    out << "  (at " << at_text(sp->time) << ")\n";
                }
            }
            s.advance_to(s.now());
            s.timeline().flush(s.now());
        }
        for (; failures_shown < s.failures().size(); ++failures_shown) {
            const Failure &f = s.failures()[failures_shown];
            out << "    expected: " << f.expected << "\n    instead:  " << f.instead << "\n";
        }
    }
    s.shut_down();  // finishes the trace
    return s.failures().empty() ? 0 : 1;
}

}  // namespace tz2sim
