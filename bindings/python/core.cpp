#include "core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gtkwave.h"
#include "parser.h"
#include "runner.h"
#include "scenario.h"
#include "time_text.h"
#include "vcd_writer.h"
#include "waveform_svg.h"

namespace tz2py {

namespace {

// The message of a parse error without its "FILE:LINE:COLUMN: error: ".
std::string message_of(const tz2sim::ParseResult &pr) {
    std::string m;
    for (const tz2sim::ParseError &e : pr.errors) m += (m.empty() ? "" : "\n") + e.message;
    return m;
}

tz2sim::ParseResult parse_line(const std::string &text, Time start) {
    tz2sim::ParseOptions po;
    po.line_exists = tz2sim::board_line_exists;
    po.start = start;
    po.allow_board_options = false;
    return tz2sim::parse_scenario("<python>", text, po);
}

// Writes a file whole; false when it could not be written.
bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

std::string base_name(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a process's bytes to write go: above what a read fills, so that a
// write queued behind a read in flight does not send the read's bytes.
constexpr std::uint32_t kWriteBuffer = sim::Process::kBuffer + sim::Process::kBufferSize / 2;
constexpr std::size_t kMaxTransfer = sim::Process::kBufferSize / 2;

// The open terminal: the kernel model's C-linkage exports serve one.
const Core *g_open = nullptr;

}  // namespace

bool Core::one_open() { return g_open != nullptr; }

// ---- the terminal ------------------------------------------------------------------

Core::Core(const Options &o) : opts_(o) {
    if (o.cpu != "host" && o.cpu != "arm")
        throw StatementError("expected a CPU: 'host' or 'arm', found '" + o.cpu + "'");
    if (o.cpu == "arm" && !sim::Terminal::have_arm_cpu())
        throw StateError("the emulated ARM CPU is not available in this build");
    if (g_open != nullptr)
        throw StateError("another terminal is open: a process runs one at a time (close it "
                         "first, or use a with block)");
    tz2sim::SessionConfig cfg;
    cfg.seed = o.seed;
    cfg.cpu = o.cpu;
    cfg.module_path = o.module_path;
    cfg.file = "<python>";
    cfg.reader = o.reader;
    cfg.loopback = o.loopback;
    // A failure is raised where it happens; the timeline need not carry it.
    cfg.failures_in_timeline = false;
    cfg.keep_all = !o.history.has_value();
    cfg.keep_back = o.history.value_or(0);
    cfg.sink = [this](const std::string &line) {
        timeline_.push_back(line);
        if (timeline_.size() > opts_.timeline_lines) {
            timeline_.pop_front();
            ++timeline_dropped_;
        }
    };
    session_ = std::make_unique<tz2sim::Session>(std::move(cfg));
    g_open = this;
    if (o.load) load(sim::seconds(30));
}

Core::~Core() {
    // Python may let go of the last reference at any time: nothing escapes.
    try {
        close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tz2sim: the terminal did not close in order: %s\n", e.what());
    }
}

void Core::enter() const {
    if (session_ == nullptr) throw StateError("the terminal is closed");
}

void Core::enter_run() const {
    enter();
    if (running_)
        throw StateError("the terminal is running: a predicate of run_until cannot call it");
}

tz2sim::Session &Core::session() {
    enter();
    return *session_;
}

const sim::Terminal &Core::terminal() const {
    enter();
    return session_->terminal();
}

std::vector<std::string> Core::close() {
    if (session_ == nullptr) return close_problems_;
    sim::Terminal &t = session_->terminal();
    if (!t.halted()) {
        // The calls still in progress end as a user ends them, by a signal,
        // and the files the processes left open are closed.
        for (auto &p : procs_) {
            p->p_->drop_queued();
            if (p->p_->busy()) p->p_->signal(9);
        }
        t.run_until(
            [this] {
                return std::none_of(procs_.begin(), procs_.end(),
                                    [](const auto &p) { return p->p_->busy(); });
            },
            sim::seconds(1));
        for (auto &p : procs_) {
            sim::Process *sp = p->p_;
            const std::vector<int> fds = p->fds_;
            if (fds.empty() || sp->busy()) continue;
            auto c = sp->queue_program([sp, fds](sim::Call &) {
                for (int fd : fds) sp->sys_close(fd);
            });
            sp->wait(c, sim::seconds(1));
            p->fds_.clear();
        }
    }
    const std::size_t before = session_->failures().size();
    session_->shut_down();
    for (std::size_t i = before; i < session_->failures().size(); ++i) {
        const tz2sim::Failure &f = session_->failures()[i];
        close_problems_.push_back(f.statement + ": expected " + f.expected + ", instead " +
                                  f.instead);
    }
    // The processes' contexts end with the terminal; their Process objects
    // stay for the Python objects that still name them, refusing every call.
    session_.reset();
    statements_.clear();
    if (g_open == this) g_open = nullptr;
    return close_problems_;
}

int Core::load(Time timeout) {
    enter_run();
    sim::Terminal &t = session_->terminal();
    if (t.loaded()) throw StateError("to load the module: it is loaded already");
    const int r = t.load(timeout);
    session_->advance_to(now());
    session_->timeline().add(now(), tz2sim::Detail::Normal,
                             "module loaded: init_module returned " + tz2sim::describe_errno(r));
    return r;
}

int Core::unload(Time timeout) {
    enter_run();
    sim::Terminal &t = session_->terminal();
    if (!t.loaded()) throw StateError("to unload the module: it is not loaded");
    const int r = t.unload(timeout);
    session_->advance_to(now());
    session_->timeline().add(now(), tz2sim::Detail::Normal,
                             "module unloaded: " + tz2sim::describe_errno(r));
    return r;
}

bool Core::loaded() const { return terminal().loaded(); }

Time Core::now() const { return terminal().now(); }

Time Core::checked_time(long long ns, bool overflowed, const char *what,
                        const std::string &text) {
    if (overflowed)
        throw StatementError("'" + text + "ns' is past the last nanosecond of " +
                             tz2sim::kTimeRange);
    if (ns < 0)
        throw StatementError("expected " + std::string(what) +
                             " (such as 40ms, 2.5s, 100us or 250ns), found '" +
                             text + "ns': simulated time never goes backwards");
    return static_cast<Time>(ns);
}

Time Core::later(Time d) const {
    const Time n = now();
    if (d > sim::kNever - n)
        throw StatementError("'" + std::to_string(d) + "ns' from now is past the last nanosecond of " +
                             tz2sim::kTimeRange);
    return n + d;
}

void Core::run_for(Time d) {
    enter_run();
    session_->advance_to(later(d));
}

bool Core::run_session_until(const std::function<bool()> &done, Time deadline) {
    // The predicate may look at the terminal, not run it.
    const bool outer = running_;
    running_ = true;
    struct Restore {
        bool &b, v;
        ~Restore() { b = v; }
    } restore{running_, outer};
    for (;;) {
        session_->advance_to(now());  // what came due, the timeline, the expectations
        if (done()) return true;
        if (now() >= deadline) return false;
        const Time span = std::min(deadline, session_->next_due()) - now();
        session_->terminal().run_until(done, span);
    }
}

bool Core::run_until(const std::function<bool()> &done, Time timeout) {
    enter_run();
    return run_session_until(done, later(timeout));
}

std::optional<Time> Core::wait_for(const std::string &what, Time timeout, std::string *instead) {
    enter_run();
    const Time deadline = later(timeout);
    tz2sim::ParseResult pr = parse_line("expect " + what + " within " + std::to_string(timeout) +
                                            "ns",
                                        now());
    if (!pr.ok()) throw StatementError(message_of(pr));
    const std::size_t failed = session_->failures().size();
    const std::size_t held = session_->held().size();
    for (tz2sim::Statement &st : pr.scenario.statements) {
        statements_.push_back(std::move(st));
        const tz2sim::Statement &s = statements_.back();
        session_->pass_over_before(now());
        session_->execute(s);
        // The session looks every millisecond while a happening is awaited.
        while (session_->deciding(s) && now() < deadline)
            session_->advance_to(std::min(deadline, now() + sim::milliseconds(1)));
        if (session_->deciding(s)) session_->advance_to(now() + sim::milliseconds(1));
    }
    if (session_->held().size() > held) return session_->held().back().when;
    if (session_->failures().size() > failed && instead != nullptr)
        *instead = session_->failures().back().instead;
    return std::nullopt;
}

void Core::statement(const std::string &text) {
    enter_run();
    tz2sim::ParseResult pr = parse_line(text, now());
    if (!pr.ok()) throw StatementError(message_of(pr));
    const std::size_t failed = session_->failures().size();
    for (tz2sim::Statement &st : pr.scenario.statements) {
        statements_.push_back(std::move(st));
        session_->execute(statements_.back());
    }
    if (session_->failures().size() > failed) {
        const tz2sim::Failure &f = session_->failures().back();
        throw FailedStatement("expected " + f.expected + ", instead " + f.instead);
    }
}

Process &Core::spawn(int uid, const std::string &name) {
    enter_run();
    sim::Process &p = session_->terminal().spawn(uid, name);
    procs_.push_back(std::make_unique<Process>(*this, p, name));
    return *procs_.back();
}

// ---- lines and records ---------------------------------------------------------------

void Core::check_line(const std::string &name) const {
    enter();
    if (sim::wiring::resolve(name)) return;
    // The language's own words for a name it does not know.
    const tz2sim::ParseResult pr = parse_line("set " + name + " low", 0);
    throw StatementError(pr.ok() ? "unknown board line '" + name + "'" : message_of(pr));
}

int Core::level(const std::string &line) const {
    check_line(line);
    return session_->terminal().level(line);
}

std::vector<sim::LevelChange> Core::history(const std::string &line) const {
    check_line(line);
    return session_->terminal().levels(line).entries();
}

std::vector<LineInfo> Core::lines() {
    std::vector<LineInfo> v;
    for (const sim::WiredLine &l : sim::wiring::kLines) {
        LineInfo i;
        i.name = l.name;
        i.alias = l.alias != nullptr ? l.alias : "";
        i.description = l.description;
        i.on_expander = l.on_expander;
        i.pin = l.on_expander ? "expander port " + std::to_string(l.xpin.port) + " bit " +
                                    std::to_string(l.xpin.bit)
                              : sim::Board::name_of(l.pin);
        v.push_back(std::move(i));
    }
    return v;
}

int Core::rf_power() const { return terminal().board().rf_power(); }
unsigned Core::indicators() const { return terminal().board().indicators(); }

std::vector<ToneInfo> Core::bell_tones() const {
    enter();
    std::vector<ToneInfo> v;
    tz2sim::Devices &d = session_->devices();
    const std::size_t n = d.bell_count();
    for (std::size_t i = 0; i < n; ++i) {
        try {
            const tz2sim::BellHeard b = d.bell(i);
            v.push_back({b.start, b.end, b.frequency_hz, b.ringing});
        } catch (const sim::NotRetained &) {
        }
    }
    return v;
}

std::vector<std::pair<Time, std::string>> Core::receiver_frames() const {
    enter();
    std::vector<std::pair<Time, std::string>> v;
    tz2sim::Devices &d = session_->devices();
    const std::size_t n = d.receiver_frame_count();
    for (std::size_t i = 0; i < n; ++i) {
        try {
            if (auto f = d.receiver_frame(i)) v.emplace_back(f->time, f->bits);
        } catch (const sim::NotRetained &) {
        }
    }
    return v;
}

const std::vector<sim::LogLine> &Core::log() const { return terminal().log(); }

std::vector<std::string> Core::timeline() {
    enter();
    session_->timeline().flush(now());
    return {timeline_.begin(), timeline_.end()};
}

std::vector<std::string> Core::errors() const { return terminal().errors(); }

std::optional<std::uint32_t> Core::soc_register(const std::string &name) const {
    return terminal().soc_register(name);
}

// ---- traces and scenarios --------------------------------------------------------------

std::vector<tz2sim::VcdSignal> Core::kept_trace() const {
    const Time n = now();
    if (!opts_.history) return session_->trace();
    return session_->recent_trace(n > *opts_.history ? n - *opts_.history : 0);
}

std::pair<std::string, std::string> Core::write_vcd(const std::string &path) const {
    enter();
    const Time n = now();
    const std::vector<tz2sim::VcdSignal> signals = kept_trace();
    std::ostringstream vcd;
    tz2sim::write_vcd(vcd, signals, n, "tz2sim python, seed " + std::to_string(opts_.seed));
    const std::string gtkw = tz2sim::gtkwave_path_for(path);
    if (!write_file(path, vcd.str()))
        throw SysError(-EIO, "the trace could not be written to " + path);
    if (!write_file(gtkw, tz2sim::gtkwave_save_file(base_name(path), session_->trace_names(), n)))
        throw SysError(-EIO, "the GTKWave save file could not be written to " + gtkw);
    return {path, gtkw};
}

std::string Core::write_svg(const std::string &path) {
    enter_run();
    const Time n = now();
    tz2sim::WaveformPicture picture(session_->trace_names());
    const std::vector<tz2sim::VcdSignal> signals = kept_trace();
    for (std::size_t i = 0; i < signals.size(); ++i)
        for (std::size_t k = 0; k < signals[i].changes.size(); ++k)
            picture.level(i, k == 0 ? 0 : signals[i].changes[k].time, signals[i].changes[k].level);
    for (const std::string &line : timeline()) picture.happening(line);
    if (!write_file(path, picture.svg("tz2sim python, seed " + std::to_string(opts_.seed) + ": " +
                                          tz2sim::at_text(n) + " simulated",
                                      n)))
        throw SysError(-EIO, "the picture could not be written to " + path);
    return path;
}

ScenarioOutcome Core::run_scenario(const std::string &path, std::uint64_t seed,
                                   const std::string &cpu, const std::string &module,
                                   const std::string &vcd, const std::string &svg) {
    if (g_open != nullptr)
        throw StateError("a terminal is open: a scenario runs on a terminal of its own, one at a "
                         "time (close the other first)");
    tz2sim::ParseOptions po;
    po.line_exists = tz2sim::board_line_exists;
    const tz2sim::ParseResult pr = tz2sim::parse_scenario_file(path, po);
    if (!pr.ok()) {
        std::string m;
        for (const tz2sim::ParseError &e : pr.errors) m += (m.empty() ? "" : "\n") + e.text();
        throw StatementError(m);
    }
    tz2sim::RunOptions ro;
    ro.seed = seed;
    ro.cpu = cpu;
    ro.module_path = module;
    std::ostringstream out;
    const tz2sim::CaseResult r = tz2sim::run_scenario(pr.scenario, ro, out, {vcd, svg});
    ScenarioOutcome o;
    o.passed = r.failures.empty();
    o.failures = r.failures;
    for (const tz2sim::CheckResult &c : r.checks)
        if (c.passed) o.held.push_back(std::to_string(c.line) + ": " + c.statement);
    o.output = out.str();
    o.simulated = r.simulated;
    return o;
}

bool Core::have_arm_cpu() { return sim::Terminal::have_arm_cpu(); }

// ---- processes --------------------------------------------------------------------------

int Process::pid() const {
    core_->enter();
    return p_->pid();
}

int Process::uid() const {
    core_->enter();
    return p_->uid();
}

bool Process::busy() const {
    core_->enter();
    return p_->busy();
}

PendingCall Process::queue(const std::string &what, std::function<void(sim::Call &)> body) {
    core_->enter_run();
    return {core_, p_->queue_program(std::move(body)), what, name_};
}

long PendingCall::wait(Time timeout) {
    const std::shared_ptr<sim::Call> c = call;
    const bool done = core->run_until([&c] { return c->done; }, timeout);
    if (!done)
        throw CallTimeout("the " + what + " did not return within " + tz2sim::at_text(timeout) +
                          " (" + proc + " is still in it)");
    // On the timeline as the scenario runner writes a process's calls.
    const sim::Call &r = *c;
    std::string line = proc + " " + what;
    if (what == "read")
        line += r.result >= 0 ? " " + tz2sim::quote(r.data)
                              : " failed: " + tz2sim::describe_errno(r.result);
    else
        line += " = " + (r.result < 0 ? tz2sim::describe_errno(r.result) : std::to_string(r.result));
    if (!*noted) core->session_->timeline().add(r.finished, tz2sim::Detail::Normal, line);
    *noted = true;
    if (r.result < 0) throw SysError(r.result, what);
    return r.result;
}

int Process::open(const std::string &path, unsigned flags, Time timeout) {
    sim::Process *p = p_;
    PendingCall c = queue("open", [p, path, flags](sim::Call &call) {
        call.result = p->sys_open(path, flags);
    });
    const int fd = static_cast<int>(c.wait(timeout));
    fds_.push_back(fd);
    return fd;
}

int Process::close(int fd, Time timeout) {
    sim::Process *p = p_;
    PendingCall c = queue("close", [p, fd](sim::Call &call) { call.result = p->sys_close(fd); });
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    return static_cast<int>(c.wait(timeout));
}

PendingCall Process::start_read(int fd, std::size_t count) {
    if (count > kMaxTransfer)
        throw StatementError("expected a count of at most " + std::to_string(kMaxTransfer) +
                             " bytes, found " + std::to_string(count));
    sim::Process *p = p_;
    return queue("read", [p, fd, count](sim::Call &call) {
        call.result = p->sys_read(fd, sim::Process::kBuffer, count);
        if (call.result > 0)
            call.data = p->peek(sim::Process::kBuffer, static_cast<std::size_t>(call.result));
    });
}

std::string Process::read(int fd, std::size_t count, Time timeout) {
    core_->enter_run();
    PendingCall c = late_read_ && late_fd_ == fd ? *late_read_ : start_read(fd, count);
    late_read_.reset();
    try {
        c.wait(timeout);
    } catch (const CallTimeout &) {
        late_read_ = c;
        late_fd_ = fd;
        throw;
    }
    return c.call->data;
}

PendingCall Process::start_write(int fd, const std::string &bytes) {
    if (bytes.size() > kMaxTransfer)
        throw StatementError("expected at most " + std::to_string(kMaxTransfer) +
                             " bytes to write, found " + std::to_string(bytes.size()));
    sim::Process *p = p_;
    return queue("write", [p, fd, bytes](sim::Call &call) {
        p->poke(kWriteBuffer, bytes);
        call.result = p->sys_write(fd, kWriteBuffer, bytes.size());
    });
}

long Process::write(int fd, const std::string &bytes, Time timeout) {
    PendingCall c = start_write(fd, bytes);
    return c.wait(timeout);
}

PendingCall Process::start_ioctl(int fd, unsigned cmd, unsigned long arg) {
    sim::Process *p = p_;
    return queue("ioctl", [p, fd, cmd, arg](sim::Call &call) {
        call.result = p->sys_ioctl(fd, cmd, arg);
    });
}

long Process::ioctl(int fd, unsigned cmd, unsigned long arg, Time timeout) {
    PendingCall c = start_ioctl(fd, cmd, arg);
    return c.wait(timeout);
}

void Process::signal(int sig) {
    core_->enter();
    if (sig < 1 || sig > tz2sim::kSignals)
        throw StatementError("expected a signal (a number from 1 to " +
                             std::to_string(tz2sim::kSignals) +
                             ", or a name such as SIGINT or SIGTERM), found " + std::to_string(sig));
    p_->signal(sig);
}

}  // namespace tz2py
