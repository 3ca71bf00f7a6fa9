/*
 * Runs parsed scenarios against simulated sessions and turns the outcome into printed text,
 * CaseResult records and an exit status. run_files parses all files before it starts a run, so one
 * bad file stops the batch with status 2. Each scenario then gets its own SessionConfig and
 * Session, and play alternates between advancing simulated time and executing statements. The
 * config has to be complete first, board options included, because the Session is constructed from
 * it. Failures are copied out before that Session ends and decide between status 0 and 1.
 */
#include "runner.h"

#include <chrono>
#include <fstream>

#include "session.h"
#include "time_text.h"

namespace tz2sim {

namespace {

// Gives the part before the last slash: "a/b/door.x" yields "a/b", a bare "door.x" yields ".", and
// "/door.x" yields "/" rather than an empty string.
std::string dir_of(const std::string &path) {
    const auto s = path.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : path.substr(0, s);
}

std::string failure_text(const std::string &file, const Failure &f) {
    std::string s = file;
    // A line of 0 means the failure belongs to no statement, as with the --vcd failure in
    // run_scenario, so only the file name is printed.
    if (f.pos.line > 0) s += ":" + std::to_string(f.pos.line);
    s += ": FAILED: " + f.statement + "\n";
    s += "    expected: " + f.expected + "\n";
    s += "    instead:  " + f.instead;
    return s;
}

}  // namespace

void play(Session &s, const Scenario &sc) {
    // Statements of one time all count from when that time came, however
    // long the ones before them took (or the module load, for time 0).
    std::optional<Time> at;
    Time due = 0;
    for (const Statement &st : sc.statements) {
        if (!at || st.time != *at) {
            s.advance_to(st.time);
            at = st.time;
            due = s.now();
        }
        s.execute(st, due);
    }
    // The statements may have taken the clock past sc.end already, so the later of the two is the
    // target and time is not asked to go back.
    s.advance_to(std::max(sc.end, s.now()));
    s.finish();
}

// Scans the whole statement list up front, since the options must be in the config before a
// Session is built from it. If several Jiffies options are present, the last value stays; Loopback
// and Reader can only be switched on here.
void apply_board_options(const Scenario &sc, SessionConfig &cfg) {
    for (const Statement &st : sc.statements)
        if (const auto *b = std::get_if<BoardOption>(&st.action)) {
            if (b->kind == BoardOption::Kind::Loopback) cfg.loopback = true;
            if (b->kind == BoardOption::Kind::Reader) cfg.reader = true;
            if (b->kind == BoardOption::Kind::Jiffies)
                cfg.jiffies_start = static_cast<unsigned long>(b->value);
        }
}

// With several scenarios the name goes in before the extension: "out/run.vcd" and "door" give
// "out/run-door.vcd". A dot before the last slash belongs to a directory, so "out.d/run" gives
// "out.d/run-door".
std::string vcd_path_for(const std::string &vcd, const std::string &scenario, bool several) {
    if (!several) return vcd;
    const auto slash = vcd.find_last_of('/');
    const auto dot = vcd.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return vcd + "-" + scenario;
    return vcd.substr(0, dot) + "-" + scenario + vcd.substr(dot);
}

CaseResult run_scenario(const Scenario &sc, const RunOptions &opts, std::ostream &out,
                        const std::string &vcd_path) {
    const auto wall0 = std::chrono::steady_clock::now();
    CaseResult result;
    result.name = sc.name;
    result.file = sc.file;

    SessionConfig cfg;
    cfg.seed = opts.seed;
    cfg.detail = opts.detail;
    cfg.file = sc.file;
    cfg.base_dir = dir_of(sc.file);
    cfg.module_path = opts.module_path;
    // The JUnit report carries the output; without one it is not kept.
    const bool keep_output = !opts.junit.empty();
    // The sink holds references to out and result; both outlive the Session, which is confined to
    // the inner block below.
    cfg.sink = [&](const std::string &line) {
        out << line << "\n";
        if (keep_output) result.output += line + "\n";
    };
    apply_board_options(sc, cfg);
    if (opts.detail != Detail::Quiet) out << "== " << sc.file << " (seed " << opts.seed << ")\n";

    std::vector<Failure> failures;
    std::size_t passed = 0, total = 0;
    Time simulated = 0;
    std::ofstream vcd;
    if (!vcd_path.empty()) {
        // Written while the run goes; the unload's transfers end it.
        vcd.open(vcd_path, std::ios::binary);
        cfg.vcd = &vcd;
        cfg.vcd_comment = "scenario " + sc.file + ", seed " + std::to_string(opts.seed);
    }
    {
        Session s(cfg);
        // With explicit_load the module load is left to the scenario's own statements. Otherwise a
        // failed load skips play, but shut_down still follows.
        if (sc.explicit_load || s.load()) play(s, sc);
        s.shut_down();
        if (!vcd_path.empty()) {
            // Closing flushes the buffer, so the stream test after it catches a failed open, a
            // failed write and a failed final flush alike.
            vcd.close();
            if (!vcd)
                failures.push_back({{0, 0},
                                    "(--vcd)",
                                    "to write " + vcd_path,
                                    "the file could not be written",
                                    s.now()});
        }
        simulated = s.now();
        passed = s.expectations_passed();
        total = s.expectations_total();
        failures.insert(failures.end(), s.failures().begin(), s.failures().end());
    }
    for (const Failure &f : failures) result.failures.push_back(failure_text(sc.file, f));
    result.simulated = static_cast<double>(simulated) / 1e9;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    for (const std::string &f : result.failures) out << f << "\n";
    out << sc.file << ": " << (result.failures.empty() ? "passed" : "FAILED") << ", " << passed
        << " of " << total << " expectations held";
    if (!result.failures.empty()) out << ", " << result.failures.size() << " failure(s)";
    out << ", " << at_text(simulated) << " simulated\n";
    return result;
}

int run_files(const std::vector<std::string> &files, const RunOptions &opts, std::ostream &out,
              std::ostream &err) {
    if (files.empty()) {
        err << "tz2sim run: no scenario files given\n";
        return 2;
    }
    ParseOptions po;
    po.line_exists = board_line_exists;
    std::vector<Scenario> scenarios;
    std::vector<CaseResult> cases;
    bool parse_failed = false;
    for (const std::string &f : files) {
        ParseResult r = parse_scenario_file(f, po);
        if (!r.ok()) {
            parse_failed = true;
            CaseResult c;
            // A file that could not be read has no scenario name, so its path stands in.
            c.name = r.scenario.name.empty() ? f : r.scenario.name;
            c.file = f;
            for (const ParseError &e : r.errors) {
                err << e.text() << "\n";
                c.error += e.text() + "\n";
            }
            cases.push_back(std::move(c));
            continue;
        }
        scenarios.push_back(std::move(r.scenario));
    }
    if (parse_failed) {
        err << "tz2sim run: nothing was run\n";
        if (!opts.junit.empty()) write_junit(opts.junit, cases);
        return 2;
    }
    bool failed = false;
    for (const Scenario &sc : scenarios) {
        const std::string vcd =
            opts.vcd.empty() ? "" : vcd_path_for(opts.vcd, sc.name, scenarios.size() > 1);
        CaseResult c = run_scenario(sc, opts, out, vcd);
        failed = failed || !c.failures.empty();
        cases.push_back(std::move(c));
    }
    if (scenarios.size() > 1) {
        std::size_t bad = 0;
        for (const auto &c : cases) bad += !c.failures.empty();
        out << "tz2sim: " << scenarios.size() - bad << " of " << scenarios.size()
            << " scenarios passed\n";
    }
    // An unwritable report gives status 2 even when scenarios failed.
    if (!opts.junit.empty() && !write_junit(opts.junit, cases)) {
        err << "tz2sim run: cannot write " << opts.junit << "\n";
        return 2;
    }
    return failed ? 1 : 0;
}

}  // namespace tz2sim
