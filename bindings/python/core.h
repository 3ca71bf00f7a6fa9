// The virtual terminal as the Python package sees it: one tz2sim session (the
// timeline, the traces, the scenario language's stimuli and words) with the
// Terminal inside it, and user processes whose blocking calls run the
// session, so that stimuli set going earlier (a `type`, a `hold`) keep their
// times while a call waits. The Python module is a thin layer over this; the
// C++ benchmark drives the same calls, so the two compare call for call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session.h"
#include "vcd_writer.h"
#include "terminal.h"

namespace tz2py {

using sim::Time;

// A statement, a name or a time the scenario language would refuse; the
// message is the language's own.
struct StatementError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A statement that parsed but could not be carried out (the session's
// "expected ..., instead ...").
struct FailedStatement : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A call the terminal's state does not allow (closed terminal, module not
// loaded for an unload, loaded already for a load, a call while it runs).
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A system call that returned a negative error.
struct SysError : std::runtime_error {
    SysError(long result, const std::string &what)
        : std::runtime_error(what), result(result) {}
    long result;
};
// A blocking call that had not returned by its deadline.
struct CallTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::uint64_t seed = 1;
    std::string cpu = "host";  // or "arm"
    std::string module_path;   // empty: the module built with the terminal
    bool load = false;         // load the module at once
    bool reader = false;       // a card reader on the Wiegand input from power-on
    bool loopback = false;     // the Wiegand output wired to the input
    // How far back the records (line histories, the trace) reach; none: all
    // since power-on.
    std::optional<Time> history = sim::seconds(60);
    std::size_t timeline_lines = 2000;  // of the timeline, the last lines kept
};

class Core;

// One system call started and not waited for.
struct PendingCall {
    Core *core = nullptr;
    std::shared_ptr<sim::Call> call;
    std::string what;  // "read", "write", ... for messages
    std::string proc;  // the process's name
    std::shared_ptr<bool> noted = std::make_shared<bool>(false);  // on the timeline once
    // Runs until the call returns: its result; SysError for an error,
    // CallTimeout at the deadline. The call goes on the timeline.
    long wait(Time timeout);
};

class Process {
  public:
    Process(Core &core, sim::Process &p, std::string name)
        : core_(&core), p_(&p), name_(std::move(name)) {}

    int pid() const;
    int uid() const;
    const std::string &name() const { return name_; }

    int open(const std::string &path, unsigned flags, Time timeout);
    int close(int fd, Time timeout);
    std::string read(int fd, std::size_t count, Time timeout);
    long write(int fd, const std::string &bytes, Time timeout);
    long ioctl(int fd, unsigned cmd, unsigned long arg, Time timeout);
    void signal(int sig);

    PendingCall start_read(int fd, std::size_t count);
    PendingCall start_write(int fd, const std::string &bytes);
    PendingCall start_ioctl(int fd, unsigned cmd, unsigned long arg);
    bool busy() const;
    const std::vector<int> &open_files() const { return fds_; }

  private:
    friend class Core;
    PendingCall queue(const std::string &what, std::function<void(sim::Call &)> body);

    Core *core_;  // which owns this
    sim::Process *p_;
    std::string name_;
    std::vector<int> fds_;
    // A read that outlived its deadline: the next read of that file waits for
    // it instead of starting another, as a program's loop would.
    std::optional<PendingCall> late_read_;
    int late_fd_ = -1;
};

struct LineInfo {
    std::string name, alias, pin, description;
    bool on_expander = false;
};

struct ToneInfo {
    Time start = 0, end = 0;
    double frequency_hz = 0;
    bool ringing = false;
};

struct ScenarioOutcome {
    bool passed = false;
    std::vector<std::string> failures;
    std::vector<std::string> held;  // "LINE: STATEMENT"
    std::string output;             // the timeline and the report
    double simulated = 0;
};

class Core {
  public:
    explicit Core(const Options &o);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Ends the processes' calls, closes their files, unloads the module;
    // what went wrong (model errors, leaks, a refused unload). Idempotent.
    std::vector<std::string> close();
    bool closed() const { return session_ == nullptr; }
    // The kernel model is one per process (the module's calls find it):
    // whether a terminal is open now.
    static bool one_open();

    int load(Time timeout);
    int unload(Time timeout);
    bool loaded() const;

    Time now() const;
    void run_for(Time d);
    // Runs until `done` holds, checked after each event, or `timeout` has
    // passed; whether it held.
    bool run_until(const std::function<bool()> &done, Time timeout);
    // Runs until a happening (anything `expect` looks for) is seen; its time,
    // or none at the deadline, with what happened instead in `instead`.
    std::optional<Time> wait_for(const std::string &what, Time timeout, std::string *instead);

    // One statement of the scenario language, now.
    void statement(const std::string &text);
    // A time as the language writes it, or the language's complaint.
    static Time checked_time(long long ns, bool overflowed, const char *what,
                             const std::string &text);
    Time later(Time d) const;  // now + d, or the language's complaint

    Process &spawn(int uid, const std::string &name);

    // Lines.
    void check_line(const std::string &name) const;
    int level(const std::string &line) const;
    std::vector<sim::LevelChange> history(const std::string &line) const;
    static std::vector<LineInfo> lines();
    int rf_power() const;
    unsigned indicators() const;
    std::vector<ToneInfo> bell_tones() const;
    std::vector<std::pair<Time, std::string>> receiver_frames() const;
    const std::vector<sim::LogLine> &log() const;
    std::vector<std::string> timeline();
    std::vector<std::string> errors() const;
    std::optional<std::uint32_t> soc_register(const std::string &name) const;

    // Traces of what the records still hold (everything with no history
    // limit): a VCD with its .gtkw beside it, an SVG picture.
    std::pair<std::string, std::string> write_vcd(const std::string &path) const;
    std::string write_svg(const std::string &path);

    static ScenarioOutcome run_scenario(const std::string &path, std::uint64_t seed,
                                        const std::string &cpu, const std::string &module,
                                        const std::string &vcd, const std::string &svg);
    static bool have_arm_cpu();

    tz2sim::Session &session();
    sim::Terminal &terminal() { return session().terminal(); }
    const sim::Terminal &terminal() const;

  private:
    friend class Process;
    friend struct PendingCall;
    // Runs the session until `done` or `deadline`, the session's own
    // statements coming due on the way.
    bool run_session_until(const std::function<bool()> &done, Time deadline);
    // The trace of what the records keep (all of it with no history limit).
    std::vector<tz2sim::VcdSignal> kept_trace() const;
    void enter() const;      // refuses a closed terminal
    void enter_run() const;  // and, for what runs the simulation, a call from inside a run

    Options opts_;
    std::deque<std::string> timeline_;
    std::size_t timeline_dropped_ = 0;
    std::unique_ptr<tz2sim::Session> session_;
    std::deque<tz2sim::Statement> statements_;  // the session keeps pointers to them
    std::vector<std::unique_ptr<Process>> procs_;
    std::vector<std::string> close_problems_;
    mutable bool running_ = false;
};

}  // namespace tz2py
