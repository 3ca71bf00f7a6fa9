#include "runner.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include "gtkwave.h"
#include "waveform_svg.h"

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

// A failure's own timeline line (Session::fail).
bool is_failure_line(const std::string &line) {
    const std::size_t text = line.find_first_not_of(' ', line.find(' ', line.find_first_not_of(' ')));
    return text != std::string::npos && line.compare(text, 12, "FAILED line ") == 0;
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

// One line on a terminal, rewritten in place: how far the run is, how fast
// it goes against the wall clock, and how long it still takes.
class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;
    ProgressLine(std::ostream &err, std::string file, Time end)
        : err_(err), file_(std::move(file)), end_(end), start_(Clock::now()) {}
    ~ProgressLine() { clear(); }

    void update(Time now) {
        const Clock::time_point wall = Clock::now();
        // The first at once, then a few a second (also after other output took it away).
        if (started_ && wall - last_ < kEvery) return;
        started_ = true;
        last_ = wall;
        std::string text = "\r" + file_ + ": " + at_text(now) + " of " +
                           at_text(std::max(end_, now)) + " simulated";
        const double seconds = std::chrono::duration<double>(wall - start_).count();
        if (seconds > 0 && now > 0) {
            const double ratio = static_cast<double>(now) / 1e9 / seconds;
            char buf[96];
            std::snprintf(buf, sizeof buf, ", %.1fx real time, about %.0fs left", ratio,
                          static_cast<double>(std::max<Time>(end_ - now, 0)) / 1e9 / ratio);
            text += buf;
        }
        err_ << text << "\033[K" << std::flush;
        shown_ = true;
    }
    // Off the terminal before other output.
    void clear() {
        if (!shown_) return;
        err_ << "\r\033[K" << std::flush;
        shown_ = false;
    }

  private:
    static constexpr auto kEvery = std::chrono::milliseconds(250);
    std::ostream &err_;
    std::string file_;
    Time end_;
    Clock::time_point start_, last_;
    bool started_ = false, shown_ = false;
};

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

CaseResult run_scenario(const Scenario &sc, const RunOptions &opts, std::ostream &out,
                        const TraceFiles &files) {
    const auto wall0 = std::chrono::steady_clock::now();
    CaseResult result;
    result.name = sc.name;
    result.file = sc.file;

    SessionConfig cfg;
    cfg.seed = opts.seed;
    // --quiet is the console's: the report and the picture get what a run
    // without it writes.
    const bool quiet = opts.detail == Detail::Quiet;
    cfg.detail = quiet ? Detail::Normal : opts.detail;
    cfg.file = sc.file;
    cfg.base_dir = dir_of(sc.file);
    cfg.module_path = opts.module_path;
    cfg.cpu = opts.cpu;
    // The JUnit report carries the output; without one it is not kept.
    const bool keep_output = !opts.junit.empty();
    // The picture is drawn from the trace's changes and the timeline's lines.
    std::unique_ptr<WaveformPicture> picture;
    std::optional<ProgressLine> progress;
    if (opts.progress != nullptr) {
        progress.emplace(*opts.progress, sc.file, sc.end);
        cfg.progress = [&](Time now) {
            out << std::flush;
            progress->update(now);
        };
    }
    cfg.leveled_sink = [&](const std::string &line, Detail level) {
        // Under --quiet the report below is the one place a failure is printed.
        if (!quiet || (level == Detail::Quiet && !is_failure_line(line))) {
            if (progress) progress->clear();
            // Each line as it comes: a run that dies later still leaves its
            // lines in a pipe or a file.
            out << line << "\n" << std::flush;
        }
        if (keep_output) result.output += line + "\n";
        if (picture) picture->happening(line);
    };
    apply_board_options(sc, cfg);
    if (opts.detail != Detail::Quiet) out << "== " << sc.file << " (seed " << opts.seed << ")\n";

    std::vector<Failure> failures;
    std::vector<Held> held;
    std::size_t total = 0;
    Time simulated = 0;
    std::ofstream vcd;
    std::ostream no_vcd(nullptr);  // a picture without a dump: the trace goes nowhere
    if (!files.vcd.empty()) {
        // Written while the run goes; the unload's transfers end it.
        vcd.open(files.vcd, std::ios::binary);
        cfg.vcd = &vcd;
        cfg.vcd_comment = "scenario " + sc.file + ", seed " + std::to_string(opts.seed);
    }
    if (!files.svg.empty()) {
        if (cfg.vcd == nullptr) cfg.vcd = &no_vcd;
        cfg.vcd_tap = [&](std::size_t signal, Time t, int level) {
            if (picture) picture->level(signal, t, level);
        };
    }
    {
        Session s(cfg);
        if (progress) progress->update(0);
        if (!files.svg.empty()) picture = std::make_unique<WaveformPicture>(s.trace_names());
        if (sc.explicit_load || s.load()) play(s, sc);
        s.shut_down();
        if (progress) progress->clear();
        const auto written = [&](const std::string &what, const std::string &path, bool ok) {
            if (!ok)
                failures.push_back({{0, 0}, what, "to write " + path,
                                    "the file could not be written", s.now()});
        };
        if (!files.vcd.empty()) {
            vcd.close();
            written("(--vcd)", files.vcd, static_cast<bool>(vcd));
            std::string gtkw = gtkwave_path_for(files.vcd);
            const auto slash = files.vcd.find_last_of('/');
            std::ofstream g(gtkw, std::ios::binary);
            g << gtkwave_save_file(
                slash == std::string::npos ? files.vcd : files.vcd.substr(slash + 1),
                s.trace_names(), s.now());
            g.close();
            written("(--vcd)", gtkw, static_cast<bool>(g));
        }
        if (picture) {
            for (const Failure &f : s.failures())
                picture->failure(f.when, (f.pos.line > 0 ? "line " + std::to_string(f.pos.line) +
                                                               ": "
                                                         : std::string()) +
                                             f.statement + " -- " + f.instead);
            std::ofstream svg(files.svg, std::ios::binary);
            svg << picture->svg(sc.file + ", seed " + std::to_string(opts.seed) + ": " +
                                    at_text(s.now()) + " simulated",
                                s.now());
            svg.close();
            written("(--svg)", files.svg, static_cast<bool>(svg));
        }
        simulated = s.now();
        result.coverage = s.coverage();
        if (!opts.coverage_summary.empty() || !opts.coverage.empty()) result.properties = coverage_properties(s.coverage());
        held = s.held();
        total = s.expectations_total();
        failures.insert(failures.end(), s.failures().begin(), s.failures().end());
    }
    for (const Failure &f : failures) {
        result.failures.push_back(failure_text(sc.file, f));
        result.checks.push_back({f.pos.line, f.statement, false, static_cast<double>(f.when) / 1e9,
                                 "expected " + f.expected + "; instead " + f.instead,
                                 result.failures.back()});
    }
    for (const Held &h : held)
        result.checks.push_back({h.pos.line, h.statement, true, static_cast<double>(h.when) / 1e9,
                                 "", ""});
    // In the order of the file's lines; what belongs to no line first.
    std::stable_sort(result.checks.begin(), result.checks.end(),
                     [](const CheckResult &a, const CheckResult &b) {
                         return std::pair{a.line, a.at} < std::pair{b.line, b.at};
                     });
    result.simulated = static_cast<double>(simulated) / 1e9;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    for (const std::string &f : result.failures) out << f << "\n";
    out << sc.file << ": " << (result.failures.empty() ? "passed" : "FAILED") << ", "
        << held.size() << " of " << total << " expectations held";
    if (!result.failures.empty()) out << ", " << result.failures.size() << " failure(s)";
    out << ", " << at_text(simulated) << " simulated\n" << std::flush;
    return result;
}

int run_files(const std::vector<std::string> &files, const RunOptions &opts, std::ostream &out,
              std::ostream &err) {
    if (files.empty()) {
        err << "tz2sim run: no scenario files given\n";
        return 2;
    }
    // An option's value that names a scenario is the slip of a forgotten
    // file name (`--svg a.tz2 b.tz2`): refused, whether or not it exists.
    for (const auto &[option, value] : {std::pair<const char *, const std::string &>{"--junit", opts.junit},
                                        {"--vcd", opts.vcd},
                                        {"--svg", opts.svg},
                                        {"--coverage-summary", opts.coverage_summary},
                                        {"--coverage", opts.coverage}})
        if (value.size() > 4 && value.compare(value.size() - 4, 4, ".tz2") == 0) {
            err << "tz2sim run: " << option << ": will not write " << value
                << ": it is a scenario file's name (the option's file name is missing?)\n";
            return 2;
        }
    // Every output is checked before anything runs: a report that cannot be
    // written after an hour's run helps nobody.
    const std::vector<std::string> vcds =
        opts.vcd.empty() ? std::vector<std::string>(files.size()) : per_file_paths(opts.vcd, files);
    const std::vector<std::string> svgs =
        opts.svg.empty() ? std::vector<std::string>(files.size()) : per_file_paths(opts.svg, files);
    struct Output {
        const char *option;
        std::string path;
        OutputKind kind;
    };
    std::vector<Output> outputs;
    if (!opts.junit.empty()) outputs.push_back({"--junit", opts.junit, OutputKind::JUnit});
    if (!opts.coverage.empty())
        outputs.push_back({"--coverage", opts.coverage, OutputKind::Lcov});
    if (!opts.coverage_summary.empty() && opts.coverage_summary != "-")
        outputs.push_back(
            {"--coverage-summary", opts.coverage_summary, OutputKind::CoverageSummary});
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!vcds[i].empty()) {
            outputs.push_back({"--vcd", vcds[i], OutputKind::Vcd});
            outputs.push_back({"--vcd", gtkwave_path_for(vcds[i]), OutputKind::GtkwaveSave});
        }
        if (!svgs[i].empty()) outputs.push_back({"--svg", svgs[i], OutputKind::Svg});
    }
    std::vector<std::string> inputs = files;
    if (!opts.module_path.empty()) inputs.push_back(opts.module_path);
    for (const Output &o : outputs) {
        if (const std::string why = would_overwrite(o.path, o.kind, inputs); !why.empty()) {
            err << "tz2sim run: " << o.option << ": will not write " << o.path << ": " << why
                << "\n";
            return 2;
        }
        if (const std::string why = cannot_write(o.path); !why.empty()) {
            err << "tz2sim run: " << o.option << ": cannot write " << o.path << ": " << why
                << "\n";
            return 2;
        }
    }

    ParseOptions po;
    po.line_exists = board_line_exists;
    std::vector<CaseResult> cases;
    bool parse_failed = false, failed = false;
    std::size_t ran = 0, bad = 0;
    std::vector<std::optional<Scenario>> scenarios;
    std::vector<std::string> errors(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        ParseResult r = parse_scenario_file(files[i], po);
        if (r.ok()) {
            scenarios.emplace_back(std::move(r.scenario));
            continue;
        }
        scenarios.emplace_back();
        parse_failed = true;
        for (const ParseError &e : r.errors) errors[i] += e.text() + "\n";
        err << errors[i];
    }
    if (parse_failed) {
        // Every parse error is on stderr before the others run.
        err << "tz2sim run: " << std::count(scenarios.begin(), scenarios.end(), std::nullopt)
            << " of " << files.size() << " files did not parse; the others run\n";
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!scenarios[i]) {
            CaseResult c;
            c.name = files[i];
            c.file = files[i];
            c.error = errors[i];
            cases.push_back(std::move(c));
            continue;
        }
        CaseResult c = run_scenario(*scenarios[i], opts, out, {vcds[i], svgs[i]});
        ++ran;
        bad += !c.failures.empty();
        failed = failed || !c.failures.empty();
        if (opts.detail != Detail::Quiet) {
            if (!vcds[i].empty())
                err << "tz2sim: " << files[i] << ": trace in " << vcds[i]
                    << ", GTKWave save file " << gtkwave_path_for(vcds[i]) << "\n";
            if (!svgs[i].empty()) err << "tz2sim: " << files[i] << ": picture in " << svgs[i] << "\n";
        }
        cases.push_back(std::move(c));
    }
    if (files.size() > 1)
        out << "tz2sim: " << ran - bad << " of " << files.size() << " scenarios passed\n";
    if (!opts.coverage_summary.empty()) {
        BehaviourCoverage all;
        for (const CaseResult &c : cases) all.merge(c.coverage);
        const std::string table = coverage_summary(all);
        if (opts.coverage_summary == "-") {
            out << table << std::flush;
        } else {
            std::ofstream f(opts.coverage_summary, std::ios::binary);
            f << table;
            f.close();
            if (!f) {
                err << "tz2sim run: cannot write " << opts.coverage_summary << "\n";
                return 2;
            }
            if (opts.detail != Detail::Quiet)
                err << "tz2sim: coverage summary in " << opts.coverage_summary << "\n";
        }
    }
    if (!opts.junit.empty()) {
        if (!write_junit(opts.junit, cases)) {
            err << "tz2sim run: cannot write " << opts.junit << "\n";
            return 2;
        }
        if (opts.detail != Detail::Quiet) err << "tz2sim: JUnit report in " << opts.junit << "\n";
    }
    return parse_failed ? 2 : failed ? 1 : 0;
}

}  // namespace tz2sim
