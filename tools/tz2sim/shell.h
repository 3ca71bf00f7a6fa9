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
    explicit Shell(Session &s) : s_(s) {}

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
    // time; `step(t)` runs it up to t (paced, or at once).
    void advance(Time target, const std::function<void(Time)> &step);
    int line_number() const { return lineno_; }
    // Failures recorded since the last call.
    std::vector<const Failure *> new_failures();

  private:
    Session &s_;
    int lineno_ = 0;
    std::deque<Statement> statements_;      // stable: expectations point into it
    std::vector<const Statement *> later_;  // statements whose time has not come, in time order
    std::size_t failures_shown_ = 0;
};

int run_shell(std::istream &in, std::ostream &out, const ShellOptions &opts);

// "real" -> 1, "10x" -> 10, "0.5" -> 0.5, "off" -> 0; negative on error.
double parse_pace(const std::string &text);

}  // namespace tz2sim
