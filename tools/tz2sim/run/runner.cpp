#include "runner.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "gtkwave.h"
#include "waveform_svg.h"

#include "session.h"
#include "time_text.h"

namespace tz2sim {

namespace {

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


// One run of a file with a seed.
struct Job {
    std::size_t file;
    std::uint64_t seed;
};

// A case's result through a child's file: length-prefixed fields.
void put(std::string &o, const std::string &s) {
    o += std::to_string(s.size()) + ":" + s;
}
void put(std::string &o, double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    put(o, std::string(buf));
}

std::string serialize(const CaseResult &c) {
    std::string o;
    put(o, c.name);
    put(o, c.file);
    put(o, c.seconds);
    put(o, c.simulated);
    put(o, std::to_string(c.failures.size()));
    for (const auto &f : c.failures) put(o, f);
    put(o, std::to_string(c.checks.size()));
    for (const auto &k : c.checks) {
        put(o, std::to_string(k.line));
        put(o, k.statement);
        put(o, std::string(k.passed ? "1" : "0"));
        put(o, k.at);
        put(o, k.message);
        put(o, k.detail);
    }
    put(o, c.error);
    put(o, c.output);
    put(o, c.seed);
    put(o, std::to_string(c.properties.size()));
    for (const auto &[n, v] : c.properties) {
        put(o, n);
        put(o, v);
    }
    const auto put_set = [&o](const auto &set) {
        put(o, std::to_string(set.size()));
        for (const auto &v : set) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, char>)
                put(o, std::string(1, v));
            else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int>)
                put(o, std::to_string(v));
            else
                put(o, v);
        }
    };
    const BehaviourCoverage &b = c.coverage;
    put_set(b.commands);
    put_set(b.events);
    put_set(b.ioctl_results);
    put_set(b.errors);
    put_set(b.load_failures);
    put_set(b.formats_in);
    put_set(b.formats_read);
    put_set(b.intercom_ids);
    return o;
}

class Reader {
  public:
    explicit Reader(const std::string &s) : s_(s) {}
    std::string text() {
        const std::size_t colon = s_.find(':', at_);
        if (colon == std::string::npos) throw std::runtime_error("truncated");
        const std::size_t n = std::stoull(s_.substr(at_, colon - at_));
        if (colon + 1 + n > s_.size()) throw std::runtime_error("truncated");
        std::string v = s_.substr(colon + 1, n);
        at_ = colon + 1 + n;
        return v;
    }
    double number() { return std::strtod(text().c_str(), nullptr); }
    std::size_t count() { return std::stoull(text()); }

  private:
    const std::string &s_;
    std::size_t at_ = 0;
};

CaseResult deserialize(const std::string &s) {
    Reader r(s);
    CaseResult c;
    c.name = r.text();
    c.file = r.text();
    c.seconds = r.number();
    c.simulated = r.number();
    for (std::size_t n = r.count(); n > 0; --n) c.failures.push_back(r.text());
    for (std::size_t n = r.count(); n > 0; --n) {
        CheckResult k;
        k.line = static_cast<int>(r.count());
        k.statement = r.text();
        k.passed = r.text() == "1";
        k.at = r.number();
        k.message = r.text();
        k.detail = r.text();
        c.checks.push_back(std::move(k));
    }
    c.error = r.text();
    c.output = r.text();
    c.seed = r.text();
    for (std::size_t n = r.count(); n > 0; --n) {
        std::string name = r.text();
        c.properties.emplace_back(std::move(name), r.text());
    }
    const auto get_set = [&r](auto &set) {
        for (std::size_t n = r.count(); n > 0; --n) {
            std::string v = r.text();
            using T = typename std::decay_t<decltype(set)>::value_type;
            if constexpr (std::is_same_v<T, char>)
                set.insert(v.empty() ? '\0' : v[0]);
            else if constexpr (std::is_same_v<T, int>)
                set.insert(std::stoi(v));
            else
                set.insert(std::move(v));
        }
    };
    BehaviourCoverage &b = c.coverage;
    get_set(b.commands);
    get_set(b.events);
    get_set(b.ioctl_results);
    get_set(b.errors);
    get_set(b.load_failures);
    get_set(b.formats_in);
    get_set(b.formats_read);
    get_set(b.intercom_ids);
    return c;
}

// Writes to a file descriptor as the run goes: a child that dies still
// leaves the lines it printed.
class FdBuf : public std::streambuf {
  public:
    explicit FdBuf(int fd) : fd_(fd) {}

  protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char *p, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd_, p + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return done;
            done += w;
        }
        return done;
    }

  private:
    int fd_;
};

// An unnamed scratch file (removed when closed).
int scratch_file() {
    char tmpl[] = "/tmp/tz2sim-run-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::unlink(tmpl);
    return fd;
}

std::string read_all(int fd) {
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

// What a child of the parallel run hands back.
struct ChildRun {
    pid_t pid = -1;
    int out = -1, result = -1;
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
    s.advance_to(std::max(sc.end, s.now()));
    s.finish();
}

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

int run_files(const std::vector<std::string> &given, const RunOptions &opts, std::ostream &out,
              std::ostream &err) {
    if (given.empty()) {
        err << "tz2sim run: no scenario files given\n";
        return 2;
    }
    std::vector<std::string> files;
    for (const std::string &f : given)
        if (!opts.shard || shard_of(f, opts.shard->count) == opts.shard->index) files.push_back(f);
    if (files.empty()) {
        // A part of a small suite may be empty; that is no failure.
        out << "tz2sim: shard " << opts.shard->index + 1 << "/" << opts.shard->count
            << " has none of the " << given.size() << " files\n";
        if (!opts.junit.empty() && !write_junit(opts.junit, {})) {
            err << "tz2sim run: cannot write " << opts.junit << "\n";
            return 2;
        }
        return 0;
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
    const std::vector<std::uint64_t> seeds =
        opts.seeds.empty() ? std::vector<std::uint64_t>{opts.seed} : opts.seeds;
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < files.size(); ++i)
        for (const std::uint64_t seed : seeds) {
            jobs.push_back({i, seed});
            if (!scenarios[i]) break;  // a file that did not parse is reported once
        }
    const auto run_job = [&](const Job &j, std::ostream &to) {
        RunOptions o = opts;
        o.seed = j.seed;
        // One progress line on a terminal cannot follow runs side by side.
        if (opts.jobs > 1) o.progress = nullptr;
        CaseResult c = run_scenario(*scenarios[j.file], o, to, {vcds[j.file], svgs[j.file]});
        if (!opts.seeds.empty()) c.seed = std::to_string(j.seed);
        return c;
    };
    const bool parallel = opts.jobs > 1;
    const auto finish_job = [&](std::size_t n, CaseResult c) {
        const std::size_t i = jobs[n].file;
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
    };
    // A run that ended without its result: a failure of its own.
    const auto lost = [&](std::size_t n, const std::string &how) {
        const Job &j = jobs[n];
        CaseResult c;
        c.name = scenarios[j.file]->name;
        c.file = files[j.file];
        if (!opts.seeds.empty()) c.seed = std::to_string(j.seed);
        c.failures.push_back(files[j.file] + ": FAILED: the run " + how);
        c.checks.push_back({0, "(run)", false, 0, "the run " + how, c.failures.back()});
        return c;
    };
    // Finished children's console text and result, until those before them are printed.
    std::map<std::size_t, std::pair<std::string, CaseResult>> done;
    std::map<pid_t, ChildRun> running;
    std::map<pid_t, std::size_t> job_of;
    const auto start_child = [&](std::size_t n) {
        ChildRun ch;
        ch.out = scratch_file();
        ch.result = scratch_file();
        out << std::flush;
        err << std::flush;
        if (ch.out >= 0 && ch.result >= 0) ch.pid = ::fork();
        if (ch.pid < 0) {
            const std::string why = std::strerror(errno);
            if (ch.out >= 0) ::close(ch.out);
            if (ch.result >= 0) ::close(ch.result);
            done[n] = {"", lost(n, "could not start: " + why)};
            return;
        }
        if (ch.pid == 0) {
            // A process each: the kernel model has one running kernel per process.
            FdBuf buf(ch.out);
            std::ostream to(&buf);
            const std::string r = serialize(run_job(jobs[n], to));
            FdBuf rbuf(ch.result);
            std::ostream(&rbuf) << r << std::flush;
            ::_exit(0);
        }
        running[ch.pid] = ch;
        job_of[ch.pid] = n;
    };
    const auto reap = [&] {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
        }
        const auto it = running.find(pid);
        if (it == running.end()) return;
        const ChildRun ch = it->second;
        const std::size_t n = job_of[pid];
        running.erase(it);
        std::string console = read_all(ch.out);
        const std::string r = read_all(ch.result);
        ::close(ch.out);
        ::close(ch.result);
        std::optional<CaseResult> c;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) try {
                c = deserialize(r);
            } catch (const std::exception &) {
            }
        if (!c) {
            c = lost(n, WIFSIGNALED(status)
                            ? std::string("ended by signal ") + ::strsignal(WTERMSIG(status))
                            : "ended with exit status " + std::to_string(WEXITSTATUS(status)));
            if (!console.empty() && console.back() != '\n') console += "\n";
            console += c->failures.back() + "\n";
        }
        done[n] = {std::move(console), std::move(*c)};
    };
    std::size_t next = 0, printed = 0;
    // Prints every run in order as far as they are finished.
    const auto print_ready = [&] {
        for (; printed < jobs.size(); ++printed) {
            const std::size_t i = jobs[printed].file;
            if (!scenarios[i]) {
                CaseResult c;
                c.name = files[i];
                c.file = files[i];
                c.error = errors[i];
                cases.push_back(std::move(c));
                continue;
            }
            if (!parallel) {
                finish_job(printed, run_job(jobs[printed], out));
                continue;
            }
            const auto it = done.find(printed);
            if (it == done.end()) return;
            out << it->second.first << std::flush;
            finish_job(printed, std::move(it->second.second));
            done.erase(it);
        }
    };
    print_ready();
    while (printed < jobs.size()) {
        for (; running.size() < opts.jobs && next < jobs.size(); ++next)
            if (scenarios[jobs[next].file]) start_child(next);
        print_ready();
        if (!running.empty()) reap();
    }
    if (jobs.size() > 1)
        out << "tz2sim: " << ran - bad << " of " << jobs.size() << " scenarios passed\n";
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
