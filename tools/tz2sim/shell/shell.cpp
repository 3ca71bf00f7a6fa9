#include "shell.h"
#include "board/wiring.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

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
    if (t.empty() || end == nullptr || *end != 0 || !(v > 0)) return -1;
    return v;
}

Shell::Reply Shell::handle(const std::string &line) {
    ++lineno_;
    Reply r;
    const std::string cmd = trim(line);
    if (cmd.empty() || cmd[0] == '#') return r;
    std::istringstream words(cmd);
    std::string w;
    words >> w;
    const std::string where = "<shell>:" + std::to_string(lineno_);
    if (w == "quit" || w == "exit") {
        r.kind = Reply::Kind::Quit;
        return r;
    }
    if (w == "help" || w == "status" || w == "lines") {
        r.kind = Reply::Kind::Text;
        if (w == "help") {
            r.text = kHelp;
        } else if (w == "status") {
            r.text = s_.status();
        } else {
            std::ostringstream out;
            for (const BoardLine &l : board_line_pins())
                out << "  " << s_.line_label(l.pin) << ": " << l.role << "\n";
            for (unsigned p = 0; p < 16; ++p)
                out << "  " << expander_pin_name(p) << ": keypad expander port " << p / 8 << " bit "
                    << p % 8 << "\n";
            out << "  switches: " << sim::wiring::switch_list() << "\n";
            r.text = out.str();
        }
        return r;
    }
    if (w == "pace") {
        std::string v;
        words >> v;
        r.pace = parse_pace(v);
        if (r.pace < 0) {
            r.kind = Reply::Kind::Error;
            r.text = where + ": error: expected 'real', a factor such as 10x, or 'off'\n";
        } else {
            r.kind = Reply::Kind::Pace;
        }
        return r;
    }
    if (w == "run") {
        std::string v;
        words >> v;
        const auto t = parse_time(v);
        if (!t) {
            const std::size_t run_at = line.find("run");
            const std::size_t col = v.empty() ? line.size() + 2 : line.find(v, run_at + 3) + 1;
            r.kind = Reply::Kind::Error;
            r.text = where + ":" + std::to_string(col) +
                     ": error: expected a time after 'run' (such as 2s or 40ms)\n";
            return r;
        }
        r.kind = Reply::Kind::Run;
        r.run_for = *t;
        return r;
    }
    ParseOptions po;
    po.line_exists = board_line_exists;
    po.start = s_.now();
    po.processes = s_.process_names();
    po.allow_board_options = false;
    po.first_line = lineno_;  // the messages name the session's line
    ParseResult pr = parse_scenario("<shell>", line, po);
    lines_parsed_ += pr.lines_read;
    if (!pr.ok()) {
        r.kind = Reply::Kind::Error;
        for (const ParseError &e : pr.errors) r.text += e.text() + "\n";
        return r;
    }
    r.kind = Reply::Kind::Done;
    for (Statement &st : pr.scenario.statements) {
        statements_.push_back(std::move(st));
        const Statement *sp = &statements_.back();
        if (sp->time <= s_.now()) {
            execute(*sp);
            if (std::holds_alternative<Expect>(sp->action)) r.expectations.push_back(sp);
        } else {
            auto it = later_.begin();
            while (it != later_.end() && (*it)->time <= sp->time) ++it;
            later_.insert(it, sp);
            r.kept.push_back(sp->time);
        }
    }
    s_.advance_to(s_.now());
    s_.timeline().flush(s_.now());
    return r;
}

void Shell::execute(const Statement &st) {
    if (from_now_ && std::holds_alternative<Expect>(st.action)) s_.pass_over_before(s_.now());
    s_.execute(st);
}

void Shell::advance(Time target, const std::function<void(Time)> &step) {
    bool short_of = false;
    while (!short_of && !later_.empty() && later_.front()->time <= target) {
        const Statement *st = later_.front();
        step(st->time);
        short_of = s_.now() < st->time;
        if (short_of) break;
        later_.erase(later_.begin());
        execute(*st);
    }
    if (!short_of) step(target);
    s_.timeline().flush(s_.now());
}

std::vector<const Failure *> Shell::new_failures() {
    std::vector<const Failure *> out;
    for (; failures_shown_ < s_.failures().size(); ++failures_shown_)
        out.push_back(&s_.failures()[failures_shown_]);
    return out;
}

SessionConfig session_config(const ShellOptions &opts, const std::string &file, Timeline::Sink sink,
                             std::ofstream &vcd) {
    SessionConfig cfg;
    if (!opts.vcd.empty()) {
        vcd.open(opts.vcd, std::ios::binary);
        cfg.vcd = &vcd;
        // "<shell>" gives "tz2sim shell, seed N".
        const bool bracketed = file.size() > 2 && file.front() == '<' && file.back() == '>';
        const std::string what = bracketed ? file.substr(1, file.size() - 2) : file;
        cfg.vcd_comment = "tz2sim " + what + ", seed " + std::to_string(opts.seed);
    }
    cfg.seed = opts.seed;
    cfg.detail = opts.detail;
    cfg.file = file;
    cfg.loopback = opts.loopback;
    cfg.reader = opts.reader;
    cfg.module_path = opts.module_path;
    cfg.cpu = opts.cpu;
    cfg.sink = std::move(sink);
    return cfg;
}

}  // namespace tz2sim
