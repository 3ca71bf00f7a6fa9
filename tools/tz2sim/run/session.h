// A session: one virtual terminal with the module loaded, driven by scenario
// statements. The file runner and the shell both use it: execute() carries
// out a statement at the current simulated time, advance_to() runs the
// simulation while it collects the timeline and decides expectations.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "behaviour_coverage.h"
#include "devices.h"
#include "i2c_trace.h"
#include "scenario.h"
#include "terminal.h"
#include "timeline.h"
#include "vcd_writer.h"
#include "wiegand_analyser.h"

namespace tz2sim {

struct Failure {
    SourcePos pos;
    std::string statement;  // the source text
    std::string expected;
    std::string instead;
    Time when = 0;
};

// An expectation that held, and when it was decided.
struct Held {
    SourcePos pos;
    std::string statement;
    Time when = 0;
};

struct SessionConfig {
    std::uint64_t seed = 1;
    Detail detail = Detail::Normal;
    Timeline::Sink sink;         // where timeline lines go
    Timeline::LevelSink leveled_sink;  // the same, with each line's level of detail
    // Whether a failure is a timeline line as well (the runner under --quiet
    // prints each failure once, in its report).
    bool failures_in_timeline = true;
    std::string file;            // for messages
    std::string base_dir = ".";  // replay paths are relative to it
    bool loopback = false;       // Wiegand output wired to the input
    bool reader = false;         // a card reader on the input from power-on
    unsigned long jiffies_start = 0;
    std::string module_path;  // empty: the built module
    std::string cpu;          // "host", "arm" (the emulated CPU); empty: $TZ2_CPU
    // The --vcd trace, written while the run goes and finished by shut_down().
    std::ostream *vcd = nullptr;
    std::string vcd_comment;
    VcdStream::Tap vcd_tap;  // sees every change the trace gets (with a trace only)
    // Called as simulated time moves on (every chunk of a long run).
    std::function<void(Time now)> progress;
    // Keep every record since power-on (trace() needs them); otherwise the
    // terminal keeps what the timeline, the expectations and the trace have
    // not taken yet (everything from a mark the session moves forward).
    bool keep_all = false;
    // Otherwise at least this much of the past is kept, and this many of the
    // timeline's written lines (the front panel's window).
    Time keep_back = 0;
    // A pending expectation holds the records back to its start, but no
    // further back than this from now: a long window costs what this keeps
    // (an expectation that reads a record from its start, such as an I2C
    // transfer count, fails past it and says so).
    Time max_look_back = sim::seconds(600);
    std::size_t timeline_recent = 0;
};

// One named board line: its pin and its name on the board.
struct BoardLine {
    PinId pin;
    std::string name;  // the board's name, or the pin's
    std::string role;  // what it is for, in a few words
};
// The lines a trace shows, in a fixed order.
const std::vector<BoardLine> &board_line_pins();
// A switch alias (hook, xin0, ...), a pin name (GPB0) or a board line name.
std::optional<PinId> resolve_board_line(const std::string &name);
// The same for the board as it is at power-on, for checking scenarios; the
// keypad expander's pins (KP_RF_ON, KP_IND2, ...) count too.
bool board_line_exists(const std::string &name);
// A kernel log line without its line end.
std::string strip_line_end(std::string s);
const char *expander_pin_name(unsigned pin);  // 0-15: port 0 bits 0-7, port 1 bits 0-7
std::optional<unsigned> expander_pin_of(const std::string &name);

class Session {
  public:
    explicit Session(SessionConfig config);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Loads the module the real way; false (and a failure) when it does not load.
    bool load();

    // Carries out one statement now (its time has come). Its expectations
    // count from `due`, the time it came due: a statement before it at the
    // same time may have taken simulated time (a write, the module load).
    void execute(const Statement &st, std::optional<Time> due = std::nullopt);
    // Runs the simulation up to `t`: scheduled actions, timeline, expectations.
    void advance_to(Time t);
    void advance_by(Time d) { advance_to(now() + d); }
    // Runs until every expectation is decided and every scheduled action done.
    void finish();
    // Reads and received frames from before `t` are left to no expectation:
    // the shell's expectations look from their own time on.
    void pass_over_before(Time t);
    // Stops processes, closes their files, unloads the module; model errors
    // (and leaks at unload) become failures.
    void shut_down();

    Time now() const { return term_->now(); }
    bool idle() const;  // nothing scheduled, no expectation pending
    Time next_due() const;
    const std::vector<Failure> &failures() const { return failures_; }
    std::size_t expectations_passed() const { return held_.size(); }
    const std::vector<Held> &held() const { return held_; }
    std::size_t expectations_total() const { return total_; }
    // Whether an expectation begun from `st` still waits for its verdict.
    bool deciding(const Statement &st) const;
    Timeline &timeline() { return timeline_; }
    sim::Terminal &terminal() { return *term_; }
    Devices &devices() { return *devices_; }
    std::vector<std::string> process_names() const;
    // The rows of the device's reference the run touched so far.
    const BehaviourCoverage &coverage() const { return coverage_; }

    // The trace of every board line from the records (keep_all; NotRetained
    // if the terminal let go of any of it). --vcd streams the same instead.
    std::vector<VcdSignal> trace() const;
    // The same from `from` on (within what the terminal still keeps, at
    // least keep_back): each line starts with its level in effect at `from`.
    // It costs what happened since `from`, not what is kept.
    std::vector<VcdSignal> recent_trace(Time from) const;
    // The trace's lines, in the dump's order.
    std::vector<std::string> trace_names() const;
    // What `status` shows.
    std::string status() const;
    // Resolves a line name (switch alias, pin name, board name).
    std::optional<PinId> resolve_line(const std::string &name) const;
    std::string line_label(PinId pin) const;  // "RELAY (GPG0)" or "GPG0"

  private:
    // Every trace line from the records, each taken through `entries`.
    template <typename Entries>
    std::vector<VcdSignal> trace_of(const Entries &entries, Time from = 0) const;
    struct LineView {
        const sim::LevelHistory *history;
        std::string label;
        int level;
    };
    // A GPIO line or one of the keypad expander's pins (KP_...).
    std::optional<LineView> view_line(const std::string &name) const;

    struct Delivery {
        enum class Kind { Event, Frame, Error, Other } kind;
        Time time;
        std::string text;  // event character, frame bits, or raw bytes
        long result = 0;
    };
    struct CallRecord {
        std::string what;
        Time issued = 0;
        bool done = false;
        Time finished = 0;
        long result = 0;
        // The process's call: done before the record only when a board
        // reset ended it (see collect()).
        std::shared_ptr<sim::Call> call;
        bool read = false;
    };
    struct Proc {
        std::string name;
        sim::Process *p = nullptr;
        int fd = -1;
        std::set<int> open_fds;
        std::vector<CallRecord> calls;
        std::size_t first_open = 0;  // calls before it are done (they end in order)
        std::vector<Delivery> deliveries;
        std::size_t consumed = 0;
        bool in_frame = false;
        std::string frame_text;
        bool read_only_mapped = false;  // a read-only page for bad-buffer calls
    };
    struct Active {
        const Statement *st = nullptr;
        Expect e;
        Time start = 0;
        Time deadline = 0;
        std::size_t call_index = 0;  // Returns: the call it is about
        bool has_call = false;
        std::size_t matched = 0;  // ReadEvents: characters matched so far
        // An analysis that goes through a record looks at each entry once:
        // the next entry to look at (numbered since power-on), and what it
        // saw that a failure lists.
        bool started = false;
        std::size_t next = 0;
        std::vector<std::string> seen;
        std::size_t seen_more = 0;
    };
    enum class Verdict { Pending, Pass, Fail };
    struct Outcome {
        Verdict v = Verdict::Pending;
        Time when = 0;
        std::string instead;
    };

    void schedule(Time at, std::function<void()> fn);
    void run_chunk(Time until);
    void collect_reset_calls(Proc &p);
    void collect();
    void decide(bool final);
    // One evaluator for each kind of expectation (expectations.cpp).
    Outcome evaluate(Active &a, bool final);
    Outcome check(Active &a, const ExpectReads &e, bool final);
    Outcome check(Active &a, const ExpectReturns &e, bool final);
    Outcome check(Active &a, const ExpectPin &e, bool final);
    Outcome check(Active &a, const ExpectPulse &e, bool final);
    Outcome check(Active &a, const ExpectReceiver &e, bool final);
    Outcome check(Active &a, const ExpectBell &e, bool final);
    Outcome check(Active &a, const ExpectReset &e, bool final);
    Outcome check(Active &a, const ExpectLog &e, bool final);
    Outcome check(Active &a, const ExpectLcd &e, bool final);
    Outcome check(Active &a, const ExpectOneOf &e, bool final);
    Outcome check(Active &a, const ExpectRegister &e, bool final);
    Outcome check(Active &a, const ExpectI2c &e, bool final);
    Outcome check(Active &a, const ExpectThread &e, bool final);
    using Hit = std::pair<Time, std::string>;
    Outcome happening(Active &a, bool final, const std::optional<Hit> &hit, const char *seen_title);
    void saw(Active &a, Time t, const std::string &what);
    void fail(const Statement &st, const std::string &expected, const std::string &instead,
              Time when);
    void note(Time t, Detail d, const std::string &text) { timeline_.add(t, d, text); }
    // A line's change: during the load it goes into the load's summary (and
    // shows under --verbose only).
    void note_level(Time t, Detail d, PinId pin, int level);
    struct LoadChange {
        Time first;  // of the line's changes during the load
        std::string name;
        int level;  // the last
    };
    bool loading_change(Time t, Detail d, const std::string &name, int level);
    // The trace's sources up to `upto`, and what the terminal may let go.
    void stream_trace(Time upto);
    void move_mark();
    void on_i2c_record(const sim::I2cRecord &r);

    void submit(Proc &p, const ProcCall &c, const Statement &st);
    void run_call(Proc &p, const ProcCall &c, std::size_t index);
    void cover_call(const ProcCall &c, long r);  // in the process's context
    std::uint32_t buffer_of(Proc &p, const ProcCall &c);           // the user address of its buffer
    void delivered(Proc &p, long result, const std::string &data);
    std::string show_frame(const std::string &bits) const;

    // One execute for each kind of statement (execute.cpp).
    void execute_at(const Statement &st, Time due);
    void carry_out(const Advance &, const Statement &, Time);
    void carry_out(const BoardOption &, const Statement &, Time);
    void carry_out(const ProcessDecl &a, const Statement &, Time);
    void carry_out(const BounceDefault &a, const Statement &, Time);
    void carry_out(const KeyPress &a, const Statement &st, Time);
    void carry_out(const KeyRelease &a, const Statement &st, Time);
    void carry_out(const KeyHold &a, const Statement &st, Time);
    void carry_out(const KeyType &a, const Statement &st, Time);
    void type_key(const KeyType &a, const Statement &st, std::size_t i, bool bounce, Time t);
    void carry_out(const SetLine &a, const Statement &st, Time);
    void carry_out(const PresentCard &a, const Statement &st, Time);
    void carry_out(const IntercomId &a, const Statement &st, Time);
    void carry_out(const InjectFault &a, const Statement &st, Time);
    void carry_out(const Replay &a, const Statement &st, Time);
    void carry_out(const ProcCall &a, const Statement &st, Time);
    void carry_out(const Expect &a, const Statement &st, Time due);
    void carry_out(const LoadModule &a, const Statement &st, Time);
    void carry_out(const UnloadModule &a, const Statement &st, Time);
    void carry_out(const LoadFault &a, const Statement &st, Time);
    // The module's load and unload, on the timeline; their results.
    int load_module();
    std::optional<int> unload_module();  // none: the board was reset while it ran
    void lifecycle_result(const Statement &st, const std::string &what, int r,
                          const std::optional<long> &expected);
    void key_down(const std::string &keys, bool bounce, const Statement &st);
    void key_up(const std::string &keys, bool bounce, const Statement &st);
    bool bounce_for(const std::optional<bool> &b) const { return b.value_or(bounce_default_); }
    PinId line_or_fail(const std::string &name, const Statement &st, bool &ok);

    SessionConfig cfg_;
    Timeline timeline_;
    // Everything the processes' contexts touch lives above the terminal, so it
    // outlasts the contexts when the terminal ends them.
    std::map<std::string, std::unique_ptr<Proc>> procs_;
    std::vector<Failure> failures_;
    std::vector<Active> active_;
    std::multimap<std::pair<Time, std::uint64_t>, std::function<void()>> agenda_;
    std::uint64_t agenda_seq_ = 0;
    std::vector<Held> held_;
    std::size_t total_ = 0;
    bool bounce_default_ = false;
    std::size_t triggered_ = 0;  // statements carried out after a happening
    std::set<char> keys_down_;

    // Timeline collection state.
    std::map<PinId, std::size_t> seen_;  // history entries already reported, per pin
    std::size_t log_seen_ = 0;
    std::size_t lcd_seen_ = 0;
    std::size_t receiver_seen_ = 0, bell_seen_ = 0, bell_ended_ = 0, reset_seen_ = 0;
    std::array<std::size_t, 16> exp_seen_{};
    // Verbose I2C lines: the transfer being recorded, and those complete.
    std::string i2c_text_;
    Time i2c_start_ = 0;
    bool i2c_open_ = false;
    std::vector<std::pair<Time, std::string>> i2c_done_;
    // Frames the receiver took that no expectation has consumed yet.
    std::deque<ReceivedFrame> receiver_pending_;
    std::unique_ptr<WiegandAnalyser> wieg_out_, wieg_in_;
    std::set<std::string> unavailable_noted_;
    std::vector<LoadChange> *load_changes_ = nullptr;  // while load() runs

    // The streamed trace: one source cursor per signal (GPIO lines, then the
    // expander's pins), SCL and SDA drawn from the bus's records.
    std::unique_ptr<VcdStream> vcd_;
    std::vector<std::size_t> vcd_seen_;
    std::unique_ptr<I2cLines> i2c_lines_;

    std::unique_ptr<sim::Terminal> term_;
    std::unique_ptr<Devices> devices_;
    bool shut_ = false;
    BehaviourCoverage coverage_;
    // Faulted load steps, armed until `fault clear`, and the result each gives.
    std::vector<std::pair<std::string, long>> armed_load_faults_;
    bool closing_ = false;  // the terminal is being taken down
};

}  // namespace tz2sim
