#include "scenario.h"

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "board/wiring.h"
#include "parser.h"

namespace tz2sim {

std::string ParseError::text() const {
    std::string s = file;
    if (pos.line > 0) s += ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
    return s + ": error: " + message;
}

const char *level_name(Level l) {
    switch (l) {
        case Level::Low:
            return "low";
        case Level::High:
            return "high";
        case Level::Released:
            return "released";
    }
    return "?";
}

const std::vector<SwitchAlias> &switch_aliases() {
    static const std::vector<SwitchAlias> a = [] {
        static std::vector<std::string> pins;
        std::vector<SwitchAlias> v;
        for (const sim::WiredLine &l : sim::wiring::kLines)
            if (l.alias != nullptr) pins.push_back(sim::pin_name(l.pin));
        std::size_t i = 0;
        for (const sim::WiredLine &l : sim::wiring::kLines)
            if (l.alias != nullptr) v.push_back({l.alias, pins[i++].c_str()});
        return v;
    }();
    return a;
}

// ---- errno and signal names ----------------------------------------------------------

// The names glibc gives (the ARM kernel's numbers are the generic ones glibc
// has on the host), and the kernel's own ERESTARTSYS, which a signal makes
// the driver's read return and which user space never sees.
constexpr long kErestartsys = 512;
constexpr long kMaxErrno = 4095;  // results -4095 to -1 are errors

const char *errno_name(long e) {
    if (e == kErestartsys) return "ERESTARTSYS";
    return e > 0 && e <= kMaxErrno ? strerrorname_np(static_cast<int>(e)) : nullptr;
}

std::optional<long> errno_value(const std::string &name) {
    const std::string wanted = lower(name);
    for (long e = 1; e <= kMaxErrno; ++e)
        if (const char *n = errno_name(e); n != nullptr && wanted == lower(n)) return e;
    return std::nullopt;
}

// A signal by its name with or without "SIG" ("SIGINT", "INT").
std::optional<int> signal_value(const std::string &name) {
    const std::string l = lower(name);
    const std::string abbrev = l.rfind("sig", 0) == 0 ? l.substr(3) : l;
    for (int s = 1; s <= kSignals; ++s)
        if (const char *n = sigabbrev_np(s); n != nullptr && abbrev == lower(n)) return s;
    return std::nullopt;
}

namespace {

// A word that is meant as a time: digits first (a unit may be missing).
bool starts_a_time(const Token *t) {
    return t == nullptr || t->kind != Token::Kind::Word || t->text.empty() ||
           std::isdigit(static_cast<unsigned char>(t->text[0])) || t->text[0] == '.';
}

// How long after its own time a statement still acts or looks (a deadline,
// the last key of a type, a card's last pulse); nullopt when that is past
// the 64-bit range.
std::optional<Time> span(const Action &action) {
    const auto times = [](Time n, Time t) -> std::optional<Time> {
        Time r;
        if (__builtin_mul_overflow(n, t, &r)) return std::nullopt;
        return r;
    };
    const auto plus = [](std::optional<Time> a, Time b) -> std::optional<Time> {
        Time r;
        if (!a || __builtin_add_overflow(*a, b, &r)) return std::nullopt;
        return r;
    };
    return std::visit(
        [&](const auto &a) -> std::optional<Time> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Expect>) {
                return a.window.value_or(0);
            } else if constexpr (std::is_same_v<T, KeyHold>) {
                return a.duration;
            } else if constexpr (std::is_same_v<T, KeyType>) {
                const auto each = plus(a.hold, a.gap);
                return each ? times(static_cast<Time>(a.keys.size()), *each) : std::nullopt;
            } else if constexpr (std::is_same_v<T, PresentCard>) {
                // A frame holds at most 256 bits.
                const Time step = std::max(a.interval.value_or(sim::milliseconds(2)),
                                           a.pulse.value_or(sim::microseconds(50)));
                return plus(times(257, step), a.jitter.value_or(0));
            } else if constexpr (std::is_same_v<T, InjectFault>) {
                return a.duration.value_or(0);
            } else {
                return Time{0};
            }
        },
        action);
}

}  // namespace

Action StatementParser::after_happening(LineParser &p, int lineno, const std::string &text) {
    p_ = &p;
    t_ = cursor_;
    col_ = p.here();
    const Token *first = p.peek();
    if (first != nullptr && first->kind == Token::Kind::Word && lower(first->text) == "no")
        p.fail("what must happen first: 'after' waits for a happening, not for its absence");
    Action trigger = expectation();
    Expect &e = std::get<Expect>(trigger);
    if (!e.window)
        p.fail(
            "'within TIME' after what must happen: how long to wait for it (after events "
            "reads \"1\" within 1s press 2)");
    if (p.at_end()) p.fail("the statement to carry out once it happened");
    auto then = std::make_shared<Statement>();
    then->pos = {lineno, p.here()};
    then->text = text;
    then->time = cursor_;
    const int col = p.here();
    no_statement_ = false;
    then->action = statement(p, cursor_);
    if (no_statement_ || std::holds_alternative<BoardOption>(then->action) ||
        std::holds_alternative<ProcessDecl>(then->action))
        p.fail_at(col, "after a happening comes a stimulus, a system call or an expectation");
    e.then = std::move(then);
    return trigger;
}

void StatementParser::line(const std::string &text, int lineno, ParseResult &out) {
    LineParser p(text, &names_);
    if (!p.tokenize()) {
        out.errors.push_back({file_, {lineno, p.error().column}, p.error().message});
        return;
    }
    if (p.tokens().empty()) return;
    try {
        Statement st;
        st.pos = {lineno, p.tokens().front().column};
        st.text = p.source_text();
        Time t = cursor_;
        if (p.peek_word("at")) {
            p.take();
            const Token *tt = p.peek();
            const int col = tt ? tt->column : p.end_column();
            const Time at = p.time("a time after 'at' (such as 2.5s)");
            if (at < cursor_)
                p.fail_at(col, "time goes backwards: 'at " + format_time(at) + "' is before " +
                                   format_time(cursor_) + ", the time the lines above reach");
            t = at;
        } else if (p.peek_word("after") && !starts_a_time(p.peek(1))) {
            p.take();
            st.time = cursor_;
            st.action = after_happening(p, lineno, st.text);
            if (!p.at_end()) p.fail("the end of the statement");
            board_allowed_ = false;
            out.scenario.statements.push_back(std::move(st));
            return;
        } else if (p.peek_word("after")) {
            p.take();
            const Time d = p.time("a time after 'after' (such as 40ms)");
            if (d > kLastTime - cursor_)
                p.fail_at(p.last_time_column(), "'after " + format_time(d) +
                                                    "' goes past the last nanosecond of " +
                                                    kTimeRange);
            t = cursor_ + d;
        }
        st.time = t;
        if (p.at_end()) {
            cursor_ = t;
            st.action = Advance{};
            out.scenario.statements.push_back(std::move(st));
            return;
        }
        if (p.tokens().size() == 1 && p.tokens()[0].text == "}" &&
            p.tokens()[0].kind == Token::Kind::Word) {
            if (t != cursor_) p.fail_at(p.tokens()[0].column, "'}' takes no time");
            close_ = true;
            return;
        }
        no_statement_ = false;
        st.action = statement(p, t);
        if (!p.at_end()) p.fail("the end of the statement");
        if (no_statement_) {
            cursor_ = t;
            return;
        }
        // Pointed at the line's time, or at the statement where the line has none.
        if (const auto sp = span(st.action); !sp || *sp > kLastTime - t)
            p.fail_at(
                p.last_time_column() > 0 ? p.last_time_column() : p.tokens().front().column,
                std::string("the statement goes on past the last nanosecond of ") + kTimeRange);
        cursor_ = t;
        if (!std::holds_alternative<BoardOption>(st.action) &&
            !std::holds_alternative<ProcessDecl>(st.action))
            board_allowed_ = false;
        out.scenario.statements.push_back(std::move(st));
    } catch (const LineError &e) {
        out.errors.push_back({file_, {lineno, e.column}, e.message});
    }
}

namespace {

// Whether a line opens a block ("... {") or closes one ("}"), by its words.
int block_depth_change(const std::string &line) {
    LexedLine lx;
    LineError e;
    if (!tokenize(line, lx, e) || lx.tokens.empty()) return 0;
    const Token &last = lx.tokens.back();
    if (last.kind != Token::Kind::Word) return 0;
    if (last.text == "{") return 1;
    return lx.tokens.size() == 1 && last.text == "}" ? -1 : 0;
}

// The lines of a source with, for each line that opens a block, the line of
// its closing '}' (`to` of the whole source when it has none).
struct Lines {
    std::vector<std::string> text;
    std::vector<std::size_t> close;  // for a line that opens a block; else unused
};

Lines split_lines(const std::string &source) {
    Lines ls;
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) ls.text.push_back(std::move(line));
    // A UTF-8 byte-order mark (an editor's) is not part of the first line.
    if (!ls.text.empty() && ls.text[0].rfind("\xEF\xBB\xBF", 0) == 0) ls.text[0].erase(0, 3);
    ls.close.assign(ls.text.size(), ls.text.size());
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < ls.text.size(); ++i) {
        const int d = block_depth_change(ls.text[i]);
        if (d > 0) {
            open.push_back(i);
        } else if (d < 0 && !open.empty()) {
            ls.close[open.back()] = i;
            open.pop_back();
        }
    }
    return ls;
}

struct LineReader {
    StatementParser &parser;
    const std::string &file;
    const Lines &lines;
    const ParseOptions &opts;
    ParseResult &r;

    SourcePos at(std::size_t i) const {
        const std::string &l = lines.text[i];
        return {static_cast<int>(i) + opts.first_line, column_of(l, l.find_first_not_of(" \t"))};
    }

    // Lines [from, to) in order; a 'repeat N {' block's lines N times over.
    // False once a bound stops the parse.
    bool read(std::size_t from, std::size_t to, int depth) {
        for (std::size_t i = from; i < to; ++i) {
            if (++r.lines_read > opts.max_lines_read) {
                r.errors.push_back({file, at(i),
                                    "the 'repeat' blocks read more than " +
                                        std::to_string(opts.max_lines_read) +
                                        " lines (blocks that repeat no statement?)"});
                return false;
            }
            const int lineno = static_cast<int>(i) + opts.first_line;
            parser.line(lines.text[i], lineno, r);
            if (parser.take_close()) {
                r.errors.push_back({file,
                                    {lineno, column_of(lines.text[i], lines.text[i].find('}'))},
                                    "'}' closes no 'repeat' block"});
                continue;
            }
            const std::optional<std::int64_t> count = parser.take_repeat();
            // A malformed 'repeat' line still owns its block: its '}' closes it.
            if (!count && block_depth_change(lines.text[i]) != 1) continue;
            const std::size_t end = std::min(lines.close[i], to);
            if (!count) {
                i = end;
                continue;
            }
            if (end == to) {
                r.errors.push_back(
                    {file, at(i), "a 'repeat' block needs its closing '}' on a line of its own"});
                return false;
            }
            if (depth + 1 > opts.max_depth) {
                r.errors.push_back({file, at(i),
                                    "'repeat' blocks nest at most " +
                                        std::to_string(opts.max_depth) + " deep"});
                return false;
            }
            // A body with an error says so once, not once a round; blocks that
            // would make more statements than a run could carry out stop.
            for (std::int64_t k = 0; k < *count; ++k) {
                if (r.scenario.statements.size() > opts.max_statements) {
                    r.errors.push_back({file, at(i),
                                        "the 'repeat' blocks make more than " +
                                            std::to_string(opts.max_statements) + " statements"});
                    return false;
                }
                // An empty body's round reads its '}' line: every round is work.
                if (i + 1 == end && ++r.lines_read > opts.max_lines_read) {
                    r.errors.push_back({file, at(i),
                                        "the 'repeat' blocks read more than " +
                                            std::to_string(opts.max_lines_read) +
                                            " lines (blocks that repeat no statement?)"});
                    return false;
                }
                const std::size_t errors = r.errors.size();
                if (!read(i + 1, end, depth + 1)) return false;
                if (r.errors.size() != errors) break;
            }
            i = end;
        }
        return true;
    }
};

}  // namespace

ParseResult parse_scenario(const std::string &file, const std::string &source,
                           const ParseOptions &opts) {
    ParseResult r;
    r.scenario.file = file;
    std::string base = file;
    if (auto s = base.find_last_of('/'); s != std::string::npos) base = base.substr(s + 1);
    if (auto d = base.find_last_of('.'); d != std::string::npos && d > 0) base = base.substr(0, d);
    r.scenario.name = base;
    StatementParser parser(file, opts);
    const Lines lines = split_lines(source);
    LineReader{parser, file, lines, opts, r}.read(0, lines.text.size(), 0);
    r.scenario.end = parser.cursor();
    r.scenario.explicit_load = parser.explicit_load;
    return r;
}

ParseResult parse_scenario_file(const std::string &path, const ParseOptions &opts) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int why = errno;
        ParseResult r;
        r.scenario.file = path;
        r.errors.push_back(
            {path, {0, 0}, std::string("cannot read the file: ") + std::strerror(why)});
        return r;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_scenario(path, ss.str(), opts);
}

std::string quote(const std::string &bytes) {
    std::string s = "\"";
    for (char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"')
            s += "\\\"";
        else if (c == '\\')
            s += "\\\\";
        else if (c == '\n')
            s += "\\n";
        else if (c == '\r')
            s += "\\r";
        else if (c == '\t')
            s += "\\t";
        else if (c == '\0')
            s += "\\0";
        else if (u < 32 || u >= 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            s += buf;
        } else {
            s.push_back(c);
        }
    }
    return s + "\"";
}

std::string describe_errno(long result) {
    if (result >= 0) return std::to_string(result);
    const char *n = result >= -kMaxErrno ? errno_name(-result) : nullptr;
    if (n != nullptr) return std::to_string(result) + " (" + n + ")";
    return std::to_string(result);
}

namespace {

std::string buffer_text(ProcCall::Buffer b) {
    switch (b) {
        case ProcCall::Buffer::Own:
            break;
        case ProcCall::Buffer::Unmapped:
            return " (unmapped buffer)";
        case ProcCall::Buffer::ReadOnly:
            return " (read-only buffer)";
        case ProcCall::Buffer::Kernel:
            return " (kernel address)";
    }
    return "";
}

}  // namespace

std::string describe(const ProcCall &c) {
    switch (c.op) {
        case ProcCall::Op::Open:
            return "open " + quote(c.path) + (c.flags_text.empty() ? "" : " flags " + c.flags_text);
        case ProcCall::Op::Read:
            return "read " + std::to_string(c.count) + buffer_text(c.buffer);
        case ProcCall::Op::ReadLoop:
            return "read loop " + std::to_string(c.count) + buffer_text(c.buffer);
        case ProcCall::Op::Write:
            return "write " + quote(c.bytes) + buffer_text(c.buffer);
        case ProcCall::Op::Ioctl: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%X", c.cmd);
            return std::string("ioctl ") + buf + " " + c.arg_text;
        }
        case ProcCall::Op::Close:
            return "close";
        case ProcCall::Op::Signal:
            return "signal " + std::to_string(c.sig);
    }
    return "?";
}

namespace {

// What each expectation asks for, in words (without its window).
struct Describe {
    bool negated;
    std::string operator()(const ExpectReads &e) const {
        const std::string to_read = negated ? " not to read " : " to read ";
        switch (e.of) {
            case ExpectReads::Of::Events:
                return e.proc + to_read + quote(e.text);
            case ExpectReads::Of::Frame:
                return e.proc + to_read + "the frame [" + e.text + "]";
            case ExpectReads::Of::Card:
                return e.proc + to_read + "a frame of card " + e.card->describe();
            case ExpectReads::Of::Error:
                return e.proc + "'s read" + (negated ? " not" : "") + " to fail with " +
                       describe_errno(e.value);
            case ExpectReads::Of::Count:
                return e.proc + " to read " + std::to_string(e.value) + " deliveries";
            case ExpectReads::Of::Any:
                break;
        }
        return e.proc + (negated ? " to read nothing" : " to read something");
    }
    std::string operator()(const ExpectReturns &e) const {
        return e.proc + "'s last call" + (negated ? " not" : "") + " to return " +
               describe_errno(e.value);
    }
    std::string operator()(const ExpectPin &e) const {
        if (e.stays)
            return "line " + e.line + (negated ? " not" : "") + " to stay " + level_name(e.level);
        return "line " + e.line + (negated ? " never " : " ") + level_name(e.level);
    }
    std::string operator()(const ExpectPulse &e) const {
        std::string s = std::string(negated ? "no " : "a ") +
                        (e.polarity ? std::string(level_name(*e.polarity)) + " " : "") +
                        "pulse on " + e.line;
        if (e.width) s += " " + format_time(*e.width) + " wide";
        return s;
    }
    std::string operator()(const ExpectReceiver &e) const {
        switch (e.of) {
            case ExpectReceiver::Of::Frame:
                return std::string("the Wiegand receiver") + (negated ? " not" : "") + " to get [" +
                       e.bits + "]";
            case ExpectReceiver::Of::Card:
                return std::string("the Wiegand receiver") + (negated ? " not" : "") +
                       " to get card " + e.card->describe();
            case ExpectReceiver::Of::Any:
                break;
        }
        return negated ? "the Wiegand receiver to get nothing"
                       : "the Wiegand receiver to get a frame";
    }
    std::string operator()(const ExpectBell &) const { return negated ? "no bell" : "a bell"; }
    std::string operator()(const ExpectReset &) const {
        return negated ? "no watchdog reset" : "a watchdog reset";
    }
    std::string operator()(const ExpectLog &e) const {
        const std::string s = std::string(negated ? "no " : "") + "log line " +
                              (e.containing ? "containing " : "") + quote(e.text);
        return e.count ? std::to_string(*e.count) + " times " + s : s;
    }
    std::string operator()(const ExpectOneOf &e) const {
        std::string s = "exactly one of";
        for (const std::string &p : e.procs) s += " " + p;
        return s + " to read " + quote(e.text);
    }
    std::string operator()(const ExpectRegister &e) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %s 0x%X", negated ? "not to hold" : "to hold", e.value);
        std::string s = (e.expander ? "the expander's register " : "register ") + e.name + buf;
        if (e.mask != (e.expander ? 0xFFu : 0xFFFFFFFFu)) {
            std::snprintf(buf, sizeof buf, " in the bits 0x%X", e.mask);
            s += buf;
        }
        return s;
    }
    std::string operator()(const ExpectI2c &e) const {
        if (e.count) return std::to_string(*e.count) + " I2C transfers";
        return std::string(negated ? "no " : "an ") + "I2C transfer " +
               (e.containing ? "containing " : "") + quote(e.text);
    }
    std::string operator()(const ExpectThread &e) const {
        return std::string(negated ? "no " : "a ") + "kernel thread " + quote(e.name);
    }
    std::string operator()(const ExpectLcd &e) const {
        std::string s = std::string(negated ? "no " : "") + "LCD " + e.entry;
        if (e.entry == "write") s += " " + std::to_string(e.first) + " " + std::to_string(e.second);
        return s;
    }
};

}  // namespace

std::string describe(const Expect &e) {
    std::string s = std::visit(Describe{e.negated}, e.what);
    const auto *pin = std::get_if<ExpectPin>(&e.what);
    if (e.window)
        s += (e.negated || (pin != nullptr && pin->stays) ? " for " : " within ") +
             format_time(*e.window);
    return s;
}

}  // namespace tz2sim
