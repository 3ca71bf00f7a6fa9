// The scenario language of tz2sim: a line-based script of what happens at the
// terminal (stimuli, user processes) and what must be seen (expectations),
// each at a time in simulated time. docs/scenarios.md has the grammar.
//
// Parsing checks everything that can be known without running: syntax, times
// that never go backwards, declared process names, key characters, card
// fields, board line names. A malformed line is a ParseError with its
// FILE:LINE:COLUMN and what was expected there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim_time.h"
#include "tz2/tz2_keypad.h"
#include "wiegand_format.h"

namespace tz2sim {

using sim::Time;

struct SourcePos {
    int line = 0;
    int column = 0;
};

struct ParseError {
    std::string file;
    SourcePos pos;
    std::string message;
    std::string text() const;  // "FILE:LINE:COLUMN: error: MESSAGE"
};

// A level on a board line: low, high, or released (nothing drives it).
enum class Level { Low, High, Released };
const char *level_name(Level l);

// ---- stimuli -------------------------------------------------------------------

struct KeyPress {
    std::string keys;  // pressed together
    std::optional<bool> bounce;
};
struct KeyRelease {
    std::string keys;  // empty: every key that is down
    std::optional<bool> bounce;
};
struct KeyHold {  // press now, release after `duration`
    std::string keys;
    Time duration = 0;
    std::optional<bool> bounce;
};
struct KeyType {  // one key after the other
    std::string keys;
    Time hold = sim::milliseconds(100);
    Time gap = sim::milliseconds(100);
    std::optional<bool> bounce;
};
struct BounceDefault {  // "bounce on|off": the default for later key statements
    bool on = false;
};
struct SetLine {
    std::string line;  // a switch alias (hook, xin0, ...) or a board line name
    Level level = Level::High;
};
struct PresentCard {
    Card card;
    std::optional<Time> pulse;
    std::optional<Time> interval;
    std::optional<Time> jitter;  // each pulse moved by up to this, at random (the seed)
};
struct IntercomId {
    int id = 0;
    std::optional<int> repeat;
};
struct InjectFault {
    enum class Kind {
        ExpanderAbsent,
        ExpanderPresent,
        CorruptByte,
        StuckBus,
        Clear
    } kind = Kind::Clear;
    int count = 1;                 // corrupt: how many transfers
    std::optional<double> rate;    // corrupt: the chance for each read byte
    std::optional<Time> duration;  // stuck: how long (none: until cleared)
};
struct Replay {
    std::string path;  // resolved against the scenario's directory
    std::vector<std::pair<std::string, std::string>> map;  // capture signal -> board line
};
// ---- the module's lifecycle ---------------------------------------------------------

// A scenario with a `load` starts without the module: the lines above the
// first `load` happen on the board alone.
struct LoadModule {
    std::optional<long> result;  // the result expected (none: 0, and a failure otherwise)
};
struct UnloadModule {
    std::optional<long> result;  // the result expected (none: 0, and a failure otherwise)
};
// A kernel service the module's load calls fails with `result`.
struct LoadFault {
    enum class Step { RequestIrq, ExternalIrq, Chrdev, Thread } step = Step::RequestIrq;
    int irq = 0;  // RequestIrq, ExternalIrq
    long result = 0;
};

struct BoardOption {
    enum class Kind { Loopback, Reader, Jiffies } kind = Kind::Loopback;
    std::uint64_t value = 0;
};

// ---- user processes ---------------------------------------------------------------

struct ProcessDecl {
    std::string name;
    int uid = 0;
};
struct ProcCall {
    enum class Op { Open, Read, ReadLoop, Write, Ioctl, Close, Signal } op = Op::Open;
    std::string proc;
    std::string path = TZ2_NODE_PATH;  // open
    unsigned flags = 2;                // open: O_RDWR, or the flags given
    std::string flags_text;            // open: the flags given, in octal
    // read, write: where the buffer is: the process's own read-write memory,
    // or an address the kernel must refuse (EFAULT).
    enum class Buffer { Own, Unmapped, ReadOnly, Kernel } buffer = Buffer::Own;
    std::size_t count = 300;                  // read: room for a whole frame text
    std::string bytes;                        // write
    unsigned cmd = TZ2_IOCTL_WIEGAND_TIMING;  // ioctl
    unsigned long arg = 0;
    std::string arg_text;  // ioctl: how the argument was written
    int sig = 0;           // signal
};

// ---- expectations -------------------------------------------------------------------
// What an expectation looks for, one type each; the session has one evaluator
// for each and describe() one text.

struct ExpectReads {  // a process reads ...
    enum class Of {
        Events,  // these event characters, in order
        Frame,   // the text of a Wiegand frame with these bits
        Card,    // a frame that decodes as this card
        Error,   // a read that fails with this result
        Count,   // this many deliveries, whatever they are
        Any,     // anything
    } of = Of::Any;
    std::string proc;
    std::string text;  // events, or frame bits ("+_")
    std::optional<Card> card;
    long value = 0;  // error, or the count
};
struct ExpectReturns {  // the process's last call returned this
    std::string proc;
    long value = 0;
};
struct ExpectPin {  // a line is at a level (at some time in the window), or stays at it
    std::string line;
    Level level = Level::High;
    bool stays = false;
};
struct ExpectPulse {
    std::string line;
    std::optional<Level> polarity;  // low or high pulse; none: away from the line's level
    std::optional<Time> width;
    std::optional<Time> tolerance;
};
struct ExpectReceiver {  // the door controller's Wiegand receiver gets a frame
    enum class Of { Frame, Card, Any } of = Of::Any;
    std::string bits;
    std::optional<Card> card;
};
struct ExpectBell {};
struct ExpectReset {};
struct ExpectLog {
    std::string text;  // without its line end
    bool containing = false;
    std::optional<int> count;  // exactly this many such lines in the window
};
struct ExpectLcd {
    std::string entry;  // open, close, write
    int first = 0, second = 0;
};

struct ExpectOneOf {  // exactly one of these processes reads the event character
    std::vector<std::string> procs;
    std::string text;
};
struct ExpectRegister {     // a register holds this value (under the mask)
    bool expander = false;  // the keypad expander's register `command`, else the SoC's `name`
    std::string name;
    unsigned command = 0;
    std::uint32_t value = 0;
    std::uint32_t mask = 0xFFFFFFFFu;
};
struct ExpectI2c {  // an I2C transfer as the timeline writes it ("S 40+ 02+ P"), or a count
    std::string text;
    bool containing = false;
    std::optional<int> count;  // exactly this many transfers begun in the window
};
struct ExpectThread {  // a kernel thread of this name is running
    std::string name;
};

using Expectation = std::variant<ExpectReads, ExpectReturns, ExpectPin, ExpectPulse, ExpectReceiver,
                                 ExpectBell, ExpectReset, ExpectLog, ExpectLcd, ExpectOneOf,
                                 ExpectRegister, ExpectI2c, ExpectThread>;

struct Statement;

struct Expect {
    bool negated = false;
    std::optional<Time> window;  // "within"/"for"; none: at the statement's time
    Expectation what;
    // "after WHAT within TIME STATEMENT": carried out when this holds.
    std::shared_ptr<const Statement> then;
};

struct Advance {};  // a line with a time and no statement: only moves the clock

using Action = std::variant<Advance, KeyPress, KeyRelease, KeyHold, KeyType, BounceDefault, SetLine,
                            PresentCard, IntercomId, InjectFault, Replay, BoardOption, ProcessDecl,
                            ProcCall, Expect, LoadModule, UnloadModule, LoadFault>;

struct Statement {
    SourcePos pos;
    Time time = 0;     // absolute simulated time at which it happens
    std::string text;  // the source line, without comment and surrounding blanks
    Action action;
};

// ---- the statement table ----------------------------------------------------------
// Every statement of the language, each system call a process makes and each
// thing an expectation looks for: its keyword, the shape of its arguments and
// what it does. The parser dispatches on it, and the language's keywords, the
// "did you mean" suggestions and docs/scenarios.md's statement list come from it.

class StatementParser;

struct StatementSyntax {
    enum class Group {
        Statement,           // a line's first word
        Call,                // after a process's name
        Expectation,         // after 'expect' ['no']
        ProcessExpectation,  // after 'expect' ['no'] and a process's name
    } group;
    const char *keyword;
    const char *alias;    // another spelling, or nullptr
    const char *shape;    // "press KEYS [bounce on|off]"
    const char *summary;  // what it does, in one line
    Action (*parse)(StatementParser &);
};
const std::vector<StatementSyntax> &statement_table();
// The row of docs/scenarios.md's statement list: "| `SHAPE` | SUMMARY |".
std::string docs_line(const StatementSyntax &s);

struct Scenario {
    std::string file;
    std::string name;  // the file's base name without extension
    std::vector<Statement> statements;
    Time end = 0;                // the last time a statement names
    bool explicit_load = false;  // a `load` statement loads the module, not the start
};

// Which board line names exist: returns true for a name that names a line.
using LineCheck = std::function<bool(const std::string &)>;

struct ParseOptions {
    LineCheck line_exists;  // none: any name is accepted (resolved at run time)
    // For the shell: the clock starts at `start`, declared processes are known.
    Time start = 0;
    std::vector<std::string> processes;
    bool allow_board_options = true;
    // The most statements `repeat` blocks may expand a file to: a bound for
    // nested blocks gone wrong (a 2,000-edge pulse train is 2,000).
    std::size_t max_statements = 100000;
    // How deep `repeat` blocks nest, and how many lines the parser reads in
    // all (a block's lines again each round): bounds for blocks that make no
    // statements, which the statement bound never stops.
    int max_depth = 64;
    std::size_t max_lines_read = 1000000;
    // The number of the source's first line, for messages (the shell parses
    // one line at a time as line N of its session).
    int first_line = 1;
};

struct ParseResult {
    Scenario scenario;
    std::vector<ParseError> errors;
    std::size_t lines_read = 0;  // lines parsed, each round of a block counted
    bool ok() const { return errors.empty(); }
};

ParseResult parse_scenario(const std::string &file, const std::string &source,
                           const ParseOptions &opts = {});
// Reads and parses a file; an unreadable file is an error at line 0.
ParseResult parse_scenario_file(const std::string &path, const ParseOptions &opts = {});

// Switch names the language knows besides board line names.
struct SwitchAlias {
    const char *alias;
    const char *pin;  // GPIO pin name
};
const std::vector<SwitchAlias> &switch_aliases();

// The key characters of the matrix.
inline constexpr const char *kKeyChars = "*0#d789c456b123aUDLRK";

// Text helpers shared with the runner.
std::string quote(const std::string &bytes);  // "..." with escapes for anything not printable
std::string describe(const Expect &e);        // what the expectation asks for, in words
std::string describe(const ProcCall &c);
std::string describe_errno(long result);  // "-13 (EACCES)"

}  // namespace tz2sim
