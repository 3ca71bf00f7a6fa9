// `tz2sim shell`: the scenario language typed at a prompt. A statement takes
// effect at once (or at its "at"/"after" time, reached by `run`); `run 2s`
// advances simulated time, optionally paced at real time or a multiple of it;
// `status` shows the outputs, indicators, RF, USB power, bell, watchdog and the
// last events.
//
// Shell takes one line at a time on a session and says what the line asks
// for; the prompt and the bridge's control channel both drive it, each
// advancing time its own way.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "scenario.h"
#include "timeline.h"

namespace tz2sim {

class Session;
struct Failure;

struct ShellOptions {
    std::uint64_t seed = 1;
    Detail detail = Detail::Normal;
    double pace = 0;  // 0: as fast as possible; 1: real time; 10: ten times real time
    bool loopback = false;
    bool reader = false;
    bool prompt = true;
    bool json = false;    // one JSON line per acknowledgement and per timeline line
    std::string history;  // the line editor's history file (empty: none kept)
    std::string vcd;
    std::string module_path;
    std::string cpu;  // --cpu host|arm
};

struct SessionConfig;
// The session these options describe; its timeline goes to `sink`.
// A --vcd trace is streamed into `vcd`, which must outlive the session.
SessionConfig session_config(const ShellOptions &opts, const std::string &file, Timeline::Sink sink,
                             std::ofstream &vcd);

class Shell {
  public:
    // `from_now`: an expectation looks at what happens from its own time on,
    // not at reads and frames no expectation took before it (the prompt's
    // way; the bridge keeps the scenario files' way).
    explicit Shell(Session &s, bool from_now = false) : s_(s), from_now_(from_now) {}

    struct Reply {
        enum class Kind {
            Nothing,  // a blank or comment line
            Done,     // statements carried out now, or kept for their time
            Text,     // help, status, lines: `text` to show
            Error,    // the line was refused: `text`, one message a line
            Run,      // run `run_for` of simulated time
            Pace,     // pace at `pace`
            Quit,
        };
        Kind kind = Kind::Nothing;
        std::string text;
        Time run_for = 0;
        double pace = 0;
        std::vector<Time> kept;                       // Done: statements kept for later
        std::vector<const Statement *> expectations;  // Done: expectations begun now
    };
    // One line, numbered after the lines before it.
    Reply handle(const std::string &line);
    // Runs the session up to `target`, carrying out kept statements at their
    // time; `step(t)` runs it up to t (paced, or at once). A step that stops
    // short (Ctrl-C) ends the advance there: what was not due yet stays kept.
    void advance(Time target, const std::function<void(Time)> &step);
    int line_number() const { return lineno_; }
    // Scenario lines the parser has read for the session's lines: one a
    // statement line, however long the session.
    std::size_t lines_parsed() const { return lines_parsed_; }
    // Failures recorded since the last call.
    std::vector<const Failure *> new_failures();

  private:
    void execute(const Statement &st);

    Session &s_;
    bool from_now_ = false;
    int lineno_ = 0;
    std::deque<Statement> statements_;      // stable: expectations point into it
    std::vector<const Statement *> later_;  // statements whose time has not come, in time order
    std::size_t failures_shown_ = 0;
    std::size_t lines_parsed_ = 0;
};

// Lines from a stream (no signals are caught, no time flows while it waits).
int run_shell(std::istream &in, std::ostream &out, const ShellOptions &opts);
// Lines from `fd`: a terminal gets line editing; time flows under a pace
// while it waits; Ctrl-C stops a run; SIGTERM and SIGHUP end the shell with
// the trace finished.
int run_shell_fd(int fd, std::ostream &out, const ShellOptions &opts);
// What Tab offers at the prompt for the word at the end of `before`: the
// statements (and shell commands) first, a process's calls after its name,
// the expectations after `expect`, line names where a line goes.
std::vector<std::string> completion_words(const Session &s, const std::string &before);
// ~/.tz2sim_history, or empty without a home directory.
std::string default_history_file();

// "real" -> 1, "10x" -> 10, "0.5" -> 0.5, "off" -> 0; negative on error.
double parse_pace(const std::string &text);

}  // namespace tz2sim
