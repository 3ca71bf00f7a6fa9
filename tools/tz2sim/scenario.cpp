#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "board/wiring.h"
#include "time_text.h"

namespace tz2sim {

// Gives "file:line:column: error: message". A line of 0, used when the file could not be read,
// leaves out both numbers.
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
        // All pin names are stored before a c_str() is taken, because a push_back may move the
        // strings and leave earlier pointers dangling. The vector is static so that the text
        // outlives this lambda.
        for (const sim::WiredLine &l : sim::wiring::kLines)
            if (l.alias != nullptr) pins.push_back(sim::pin_name(l.pin));
        std::size_t i = 0;
        for (const sim::WiredLine &l : sim::wiring::kLines)
            if (l.alias != nullptr) v.push_back({l.alias, pins[i++].c_str()});
        return v;
    }();
    return a;
}

namespace {

// ---- errno and signal names ----------------------------------------------------------

// The names glibc gives (the ARM kernel's numbers are the generic ones glibc
// has on the host), and the kernel's own ERESTARTSYS, which a signal makes
// the driver's read return and which user space never sees.
constexpr long kErestartsys = 512;
constexpr long kMaxErrno = 4095;  // results -4095 to -1 are errors
constexpr int kSignals = 31;      // the numbered signals 1 to 31

// Takes the positive number. ERESTARTSYS is tested first because glibc has no name for 512;
// numbers outside 1 to 4095 and numbers glibc does not know give null, which callers must check.
const char *errno_name(long e) {
    if (e == kErestartsys) return "ERESTARTSYS";
    return e > 0 && e <= kMaxErrno ? strerrorname_np(static_cast<int>(e)) : nullptr;
}

std::optional<long> errno_value(const std::string &name) {
    for (long e = 1; e <= kMaxErrno; ++e)
        if (const char *n = errno_name(e); n != nullptr && name == n) return e;
    return std::nullopt;
}

// A signal by its name with or without "SIG" ("SIGINT", "INT").
std::optional<int> signal_value(const std::string &name) {
    const std::string abbrev = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
    for (int s = 1; s <= kSignals; ++s)
        if (const char *n = sigabbrev_np(s); n != nullptr && abbrev == n) return s;
    return std::nullopt;
}

// ---- tokens -------------------------------------------------------------------------

struct Token {
    enum class Kind { Word, String } kind = Kind::Word;
    std::string text;  // a string token holds its bytes after escapes
    int column = 0;
    int end_column = 0;  // one past the token
};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Columns count characters, not bytes, so µ is one column.
int column_of(const std::string &line, std::size_t byte) {
    int col = 1;
    for (std::size_t i = 0; i < byte && i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
    return col;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const std::set<std::string> &keywords() {
    static const std::set<std::string> k = {
        "at",     "after", "board",   "process",  "bounce",   "press",  "release", "hold",
        "type",   "set",   "card",    "intercom", "fault",    "replay", "expect",  "no",
        "within", "for",   "pin",     "pulse",    "receiver", "bell",   "log",     "reset",
        "lcd",    "reads", "returns", "on",       "off",      "all"};
    return k;
}

const char *kStatementWords[] = {"at",    "after",    "board", "process", "bounce",
                                 "press", "release",  "hold",  "type",    "set",
                                 "card",  "intercom", "fault", "replay",  "expect"};

std::size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min(
                {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::string suggestion(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t bestd = 3;
    for (const auto &c : candidates) {
        const std::size_t d = edit_distance(lower(word), lower(c));
        if (d < bestd) {
            bestd = d;
            best = c;
        }
    }
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

struct LineError {
    int column;
    std::string message;
};

// A 64-bit count of nanoseconds.
constexpr const char *kTimeRange = "simulated time (about 292 years)";

// How long after its own time a statement still acts or looks (a deadline,
// the last key of a type, a card's last pulse); nullopt when that is past
// the 64-bit range.
std::optional<Time> span(const Action &action) {
    // The result is relative to the statement's own time; line() compares it with what is left
    // before kLastTime. The helpers return nullopt on overflow and plus passes an earlier nullopt
    // on, so a chain needs one test at its end.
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
                // Each key takes hold plus gap, the last one included: 4 keys at 50ms and 50ms
                // give 400ms.
                const auto each = plus(a.hold, a.gap);
                return each ? times(static_cast<Time>(a.keys.size()), *each) : std::nullopt;
            } else if constexpr (std::is_same_v<T, PresentCard>) {
                // A frame holds at most 256 bits.
                const Time step = std::max(a.interval.value_or(sim::milliseconds(2)),
                                           a.pulse.value_or(sim::microseconds(50)));
                // An upper bound: one step more than the 256 bits, each as long as the larger of
                // interval and pulse. With the defaults of 2ms and 50us that is 257 times 2ms, or
                // 514ms, plus any jitter.
                return plus(times(257, step), a.jitter.value_or(0));
            } else if constexpr (std::is_same_v<T, InjectFault>) {
                return a.duration.value_or(0);
            } else {
                return Time{0};
            }
        },
        action);
}

class LineParser {
  public:
    explicit LineParser(const std::string &line) : line_(line) {}

    // Splits the line into tokens; false on a lexical error (in error_).
    bool tokenize() {
        std::size_t i = 0;
        while (i < line_.size()) {
            const char c = line_[i];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
                continue;
            }
            if (c == '#') {
                comment_at_ = i;
                break;
            }
            Token t;
            t.column = column_of(line_, i);
            if (c == '"') {
                t.kind = Token::Kind::String;
                std::size_t j = i + 1;
                bool closed = false;
                while (j < line_.size()) {
                    const char d = line_[j];
                    if (d == '"') {
                        closed = true;
                        ++j;
                        break;
                    }
                    if (d != '\\') {
                        t.text.push_back(d);
                        ++j;
                        continue;
                    }
                    if (j + 1 >= line_.size()) break;
                    const char e = line_[j + 1];
                    const int ecol = column_of(line_, j);
                    switch (e) {
                        case 'n':
                            t.text.push_back('\n');
                            j += 2;
                            break;
                        case 'r':
                            t.text.push_back('\r');
                            j += 2;
                            break;
                        case 't':
                            t.text.push_back('\t');
                            j += 2;
                            break;
                        case '0':
                            t.text.push_back('\0');
                            j += 2;
                            break;
                        case '\\':
                            t.text.push_back('\\');
                            j += 2;
                            break;
                        case '"':
                            t.text.push_back('"');
                            j += 2;
                            break;
                        case 'x': {
                            const int h1 = j + 2 < line_.size() ? hexval(line_[j + 2]) : -1;
                            const int h2 = j + 3 < line_.size() ? hexval(line_[j + 3]) : -1;
                            if (h1 < 0 || h2 < 0) {
                                error_ = {
                                    ecol,
                                    "expected two hexadecimal digits after \\x (\\x00 to \\xFF)"};
                                return false;
                            }
                            t.text.push_back(static_cast<char>(h1 * 16 + h2));
                            j += 4;
                            break;
                        }
                        default:
                            error_ = {ecol, std::string("unknown escape '\\") + e +
                                                "' (known: \\n \\r \\t \\0 \\\\ \\\" \\xHH)"};
                            return false;
                    }
                }
                if (!closed) {
                    error_ = {t.column, "unterminated string: expected a closing '\"'"};
                    return false;
                }
                t.end_column = column_of(line_, j);
                i = j;
            } else {
                std::size_t j = i;
                while (j < line_.size() && line_[j] != ' ' && line_[j] != '\t' &&
                       line_[j] != '\r' && line_[j] != '"' && line_[j] != '#')
                    ++j;
                t.text = line_.substr(i, j - i);
                t.end_column = column_of(line_, j);
                i = j;
            }
            toks_.push_back(std::move(t));
        }
        return true;
    }

    const std::vector<Token> &tokens() const { return toks_; }
    LineError error() const { return error_; }
    std::string source_text() const {
        std::string s = line_.substr(0, comment_at_);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        std::size_t b = 0;
        while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        return s.substr(b);
    }

    // ---- cursor ----
    bool at_end() const { return pos_ >= toks_.size(); }
    const Token *peek(std::size_t ahead = 0) const {
        return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
    }
    bool peek_word(const char *w, std::size_t ahead = 0) const {
        const Token *t = peek(ahead);
        return t && t->kind == Token::Kind::Word && lower(t->text) == w;
    }
    bool accept(const char *w) {
        if (!peek_word(w)) return false;
        ++pos_;
        return true;
    }
    const Token &take() { return toks_[pos_++]; }
    int here() const {
        if (const Token *t = peek()) return t->column;
        return toks_.empty() ? 1 : toks_.back().end_column + 1;
    }
    int end_column() const {
        return toks_.empty() ? column_of(line_, line_.size()) : toks_.back().end_column;
    }

    [[noreturn]] void fail(const std::string &expected) const {
        std::string found;
        if (const Token *t = peek())
            found = t->kind == Token::Kind::String ? ", found the string " + quote(t->text)
                                                   : ", found '" + t->text + "'";
        else if (comment_at_ != std::string::npos)
            found = ", found a comment ('#' starts one; the key # is written \"#\")";
        else
            found = ", found the end of the line";
        int col = end_column();
        if (peek())
            col = peek()->column;
        else if (comment_at_ != std::string::npos)
            col = column_of(line_, comment_at_);
        throw LineError{col, "expected " + expected + found};
    }
    [[noreturn]] void fail_at(int column, const std::string &message) const {
        throw LineError{column, message};
    }

    void expect_word(const char *w, const std::string &context = "") {
        if (!accept(w)) fail(std::string("'") + w + "'" + context);
    }

    Time time(const std::string &what = "a time (such as 40ms, 2.5s, 100us or 250ns)") {
        const Token *t = peek();
        if (!t || t->kind != Token::Kind::Word) fail(what);
        bool out_of_range = false;
        auto v = parse_time(t->text, &out_of_range);
        if (out_of_range) fail_at(t->column, "'" + t->text + "' is past the last nanosecond of " +
                                          kTimeRange);
        if (!v) {
            // A number without a unit is the most common slip: say so.
            bool number =
                !t->text.empty() && std::all_of(t->text.begin(), t->text.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
                });
            fail(what + (number ? " with its unit (s, ms, us or ns)" : ""));
        }
        ++pos_;
        last_time_column_ = t->column;
        return *v;
    }
    // The column of the time read last (0: none yet).
    int last_time_column() const { return last_time_column_; }

    std::optional<std::int64_t> number_token(const Token &t) const {
        if (t.kind != Token::Kind::Word || t.text.empty()) return std::nullopt;
        std::string s = t.text;
        bool neg = false;
        if (s[0] == '-') {
            neg = true;
            s = s.substr(1);
        }
        if (s.empty()) return std::nullopt;
        std::int64_t v = 0;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            for (std::size_t i = 2; i < s.size(); ++i) {
                const int h = hexval(s[i]);
                if (h < 0 || v > 0xFFFFFFFFFFLL) return std::nullopt;
                v = v * 16 + h;
            }
        } else {
            for (char c : s) {
                if (c < '0' || c > '9' || v > 0xFFFFFFFFFFLL) return std::nullopt;
                v = v * 10 + (c - '0');
            }
        }
        return neg ? -v : v;
    }

    std::int64_t number(const std::string &what, std::int64_t lo, std::int64_t hi) {
        const Token *t = peek();
        if (!t) fail(what);
        auto v = number_token(*t);
        if (!v) fail(what);
        if (*v < lo || *v > hi)
            fail_at(t->column, "expected " + what + " from " + std::to_string(lo) + " to " +
                                   std::to_string(hi) + ", found " + t->text);
        ++pos_;
        return *v;
    }

    // A call result: a number or an errno name (EACCES = -13).
    long value() {
        const Token *t = peek();
        if (!t) fail("a result (a number such as -22, or an error name such as EINVAL)");
        if (auto v = number_token(*t)) {
            ++pos_;
            return static_cast<long>(*v);
        }
        std::string name = t->text;
        if (!name.empty() && name[0] == '-') name = name.substr(1);
        if (auto e = errno_value(name)) {
            ++pos_;
            return -*e;
        }
        fail("a result (a number such as -22, or an error name such as EINVAL)");
    }

    int signal() {
        const Token *t = peek();
        if (!t) fail("a signal (a number, or a name such as SIGINT)");
        if (auto v = number_token(*t); v && *v >= 1 && *v <= kSignals) {
            ++pos_;
            return static_cast<int>(*v);
        }
        if (auto s = signal_value(t->text)) {
            ++pos_;
            return *s;
        }
        fail("a signal (a number from 1 to 31, or a name such as SIGINT or SIGTERM)");
    }

    std::string keys(
        const char *what =
            "keys (a key such as 5 or K, or a string such as \"*c\"; write \"#\" in quotes)") {
        const Token *t = peek();
        if (!t) fail(what);
        if (t->kind == Token::Kind::Word && keywords().count(lower(t->text)) && t->text.size() > 1)
            fail(what);
        if (t->text.empty()) fail(what);
        for (std::size_t i = 0; i < t->text.size(); ++i) {
            if (std::strchr(kKeyChars, t->text[i]) == nullptr || t->text[i] == 0)
                fail_at(t->column + static_cast<int>(i) + (t->kind == Token::Kind::String ? 1 : 0),
                        std::string("expected a key of the keypad (one of ") + kKeyChars +
                            "), found '" + printable(t->text[i]) + "'");
        }
        ++pos_;
        return t->text;
    }

    // Bit text: "+_+" or "0101", optionally in brackets as a reader sees it.
    std::string bits() {
        const Token *t = peek();
        const std::string what =
            "Wiegand bits (\"+\" for 1 and \"_\" for 0, or the digits 0 and 1)";
        if (!t) fail(what);
        std::string s = t->text;
        if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
        if (s.empty()) fail(what);
        std::string out;
        bool digits = s.find_first_not_of("01") == std::string::npos;
        if (digits) {
            bits_from_digits(s, out);
        } else {
            for (std::size_t i = 0; i < s.size(); ++i)
                if (s[i] != '+' && s[i] != '_')
                    fail_at(t->column, what + ", found '" + printable(s[i]) + "' in " + t->text);
            out = s;
        }
        if (out.size() > 256)
            fail_at(t->column,
                    "a frame holds at most 256 bits, found " + std::to_string(out.size()));
        ++pos_;
        return out;
    }

    std::string string(const std::string &what) {
        const Token *t = peek();
        if (!t || t->kind != Token::Kind::String) fail(what);
        ++pos_;
        return t->text;
    }

    std::string name(const std::string &what) {
        const Token *t = peek();
        if (!t || t->kind != Token::Kind::Word) fail(what);
        const std::string &s = t->text;
        bool ok = !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_');
        for (char c : s)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') ok = false;
        if (!ok) fail(what);
        ++pos_;
        return s;
    }

    std::optional<bool> bounce_option() {
        if (!accept("bounce")) return std::nullopt;
        if (accept("on")) return true;
        if (accept("off")) return false;
        fail("'on' or 'off' after 'bounce'");
    }

    Card card() {
        Card c;
        if (accept("bits")) {
            c.format = CardFormat::Raw;
            c.bits = bits();
            return c;
        }
        const Token *t = peek();
        const std::string what =
            "a card: 'bits' BITS, or a format (H10301, 26, 34, 35, 37) with its fields";
        if (!t) fail(what);
        const std::string f = lower(t->text);
        if (f == "h10301" || f == "26")
            c.format = CardFormat::H10301;
        else if (f == "34")
            c.format = CardFormat::W34;
        else if (f == "35")
            c.format = CardFormat::W35;
        else if (f == "37" || f == "h10304")
            c.format = CardFormat::W37;
        else
            fail(what);
        ++pos_;
        const char *fac = c.format == CardFormat::W35 ? "company" : "facility";
        expect_word(fac, std::string(" (the ") + format_name(c.format) + " format's first field)");
        c.facility = static_cast<std::uint32_t>(
            number(std::string("a ") + fac + " code", 0, max_facility(c.format)));
        expect_word("number");
        c.number = static_cast<std::uint32_t>(number("a card number", 0, max_number(c.format)));
        if (accept("parity")) {
            if (accept("bad"))
                c.bad_parity = true;
            else if (!accept("good"))
                fail("'good' or 'bad' after 'parity'");
        }
        return c;
    }

    static std::string printable(char c) {
        if (c >= 33 && c < 127) return std::string(1, c);
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
        return buf;
    }

    std::size_t pos() const { return pos_; }

  private:
    const std::string &line_;
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    std::size_t comment_at_ = std::string::npos;
    int last_time_column_ = 0;
    LineError error_{};
};

class Parser {
  public:
    Parser(const std::string &file, const ParseOptions &opts)
        : file_(file), opts_(opts), cursor_(opts.start) {
        for (const auto &p : opts.processes) procs_[p] = 0;
        board_allowed_ = opts.allow_board_options;
    }

    void line(const std::string &text, int lineno, ParseResult &out) {
        LineParser p(text);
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
            } else if (p.peek_word("after")) {
                p.take();
                const Time d = p.time("a time after 'after' (such as 40ms)");
                if (d > kLastTime - cursor_)
                    p.fail_at(p.last_time_column(),
                              "'after " + format_time(d) + "' goes past the last nanosecond of " +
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
            st.action = statement(p, t);
            if (!p.at_end()) p.fail("the end of the statement");
            if (const auto sp = span(st.action); !sp || *sp > kLastTime - t)
                p.fail_at(p.last_time_column(),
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

    Time cursor() const { return cursor_; }

  private:
    Action statement(LineParser &p, Time t) {
        const Token &first = *p.peek();
        const int col = first.column;
        const std::string w = lower(first.text);
        if (first.kind == Token::Kind::Word && procs_.count(first.text)) {
            p.take();
            return call(p, first.text);
        }
        if (first.kind != Token::Kind::Word) p.fail(statement_expected());
        if (w == "board") {
            p.take();
            if (!board_allowed_)
                p.fail_at(
                    col,
                    "'board' options come before everything else: the board is set up at power-on");
            BoardOption b;
            if (p.accept("loopback")) {
                b.kind = BoardOption::Kind::Loopback;
            } else if (p.accept("reader")) {
                b.kind = BoardOption::Kind::Reader;
            } else if (p.accept("jiffies")) {
                b.kind = BoardOption::Kind::Jiffies;
                b.value = static_cast<std::uint64_t>(
                    p.number("the jiffies value at power-on", 0, 0xFFFFFFFFLL));
            } else {
                p.fail("a board option: 'reader', 'loopback' or 'jiffies N'");
            }
            if (t != 0) p.fail_at(col, "'board' options hold from power-on: give them no time");
            return b;
        }
        if (w == "process") {
            p.take();
            const Token *nt = p.peek();
            const int ncol = nt ? nt->column : p.end_column();
            ProcessDecl d;
            d.name =
                p.name("a process name (letters, digits, '_' and '-', starting with a letter)");
            if (keywords().count(lower(d.name)))
                p.fail_at(ncol, "'" + d.name +
                                    "' is a word of the language; choose another process name");
            if (procs_.count(d.name))
                p.fail_at(ncol, "process '" + d.name + "' is declared already");
            if (p.accept("uid")) d.uid = static_cast<int>(p.number("a user id", 0, 65535));
            procs_[d.name] = d.uid;
            return d;
        }
        if (w == "bounce") {
            p.take();
            BounceDefault b;
            if (p.accept("on"))
                b.on = true;
            else if (!p.accept("off"))
                p.fail("'on' or 'off' after 'bounce'");
            return b;
        }
        if (w == "press") {
            p.take();
            KeyPress k;
            k.keys = p.keys();
            k.bounce = p.bounce_option();
            return k;
        }
        if (w == "release") {
            p.take();
            KeyRelease k;
            if (!p.accept("all")) k.keys = p.keys("keys to release, or 'all'");
            k.bounce = p.bounce_option();
            return k;
        }
        if (w == "hold") {
            p.take();
            KeyHold k;
            k.keys = p.keys();
            p.expect_word("for", " and how long the keys are held (hold K for 3s)");
            k.duration = p.time();
            k.bounce = p.bounce_option();
            return k;
        }
        if (w == "type") {
            p.take();
            KeyType k;
            k.keys = p.keys();
            for (;;) {
                if (p.accept("hold"))
                    k.hold = p.time();
                else if (p.accept("gap"))
                    k.gap = p.time();
                else if (p.peek_word("bounce"))
                    k.bounce = p.bounce_option();
                else
                    break;
            }
            if (k.hold == 0)
                p.fail_at(col, "a key must be held for some time: 'hold' must not be 0");
            return k;
        }
        if (w == "set") {
            p.take();
            SetLine s;
            s.line = line_name(p, "a switch (hook, xin0, xin1, tamper, bracket) or a board line");
            if (p.accept("low") || p.accept("0"))
                s.level = Level::Low;
            else if (p.accept("high") || p.accept("1"))
                s.level = Level::High;
            else if (p.accept("released"))
                s.level = Level::Released;
            else
                p.fail("a level: 'low', 'high' or 'released'");
            return s;
        }
        if (w == "card") {
            p.take();
            PresentCard c;
            c.card = p.card();
            for (;;) {
                if (p.accept("pulse")) {
                    const int tc = p.here();
                    c.pulse = p.time("a pulse width (such as 50us)");
                    if (*c.pulse == 0) p.fail_at(tc, "a pulse width must not be 0");
                } else if (p.accept("parity")) {
                    if (p.accept("bad"))
                        c.card.bad_parity = true;
                    else if (!p.accept("good"))
                        p.fail("'good' or 'bad' after 'parity'");
                } else if (p.accept("jitter")) {
                    c.jitter = p.time("the most a pulse may move (such as 20us)");
                } else if (p.accept("interval")) {
                    const int tc = p.here();
                    c.interval = p.time("a bit interval (such as 2ms)");
                    if (*c.interval == 0) p.fail_at(tc, "a bit interval must not be 0");
                } else {
                    break;
                }
            }
            if (c.jitter && 2 * *c.jitter >= c.interval.value_or(sim::milliseconds(2)) -
                                                 c.pulse.value_or(sim::microseconds(50)))
                p.fail_at(col, "the jitter (" + format_time(*c.jitter) +
                                   ") must be less than half the quiet time between pulses");
            if (c.pulse && c.interval && *c.pulse >= *c.interval)
                p.fail_at(col, "the pulse (" + format_time(*c.pulse) +
                                   ") must be shorter than the bit interval (" +
                                   format_time(*c.interval) + ")");
            return c;
        }
        if (w == "intercom") {
            p.take();
            p.expect_word("id", " (intercom id N)");
            IntercomId i;
            i.id = static_cast<int>(p.number("a caller ID", 0, 4095));
            if (p.accept("repeat"))
                i.repeat = static_cast<int>(p.number("a repeat count", 1, 1000));
            return i;
        }
        if (w == "fault") {
            p.take();
            InjectFault f;
            if (p.accept("expander")) {
                if (p.accept("absent"))
                    f.kind = InjectFault::Kind::ExpanderAbsent;
                else if (p.accept("present"))
                    f.kind = InjectFault::Kind::ExpanderPresent;
                else
                    p.fail("'absent' or 'present' after 'fault expander'");
            } else if (p.accept("i2c")) {
                if (p.accept("corrupt")) {
                    f.kind = InjectFault::Kind::CorruptByte;
                    if (p.accept("rate")) {
                        const Token *rt = p.peek();
                        char *end = nullptr;
                        const double v = rt ? std::strtod(rt->text.c_str(), &end) : -1;
                        if (!rt || end == nullptr || *end != 0 || v < 0 || v > 1)
                            p.fail("a chance from 0 to 1 (such as 0.01) after 'rate'");
                        f.rate = v;
                        p.take();
                    } else if (p.peek() && p.number_token(*p.peek())) {
                        f.count = static_cast<int>(p.number("a transfer count", 1, 1000000));
                    }
                } else if (p.accept("stuck")) {
                    f.kind = InjectFault::Kind::StuckBus;
                    if (p.accept("for")) f.duration = p.time();
                } else {
                    p.fail("'corrupt' or 'stuck' after 'fault i2c'");
                }
            } else if (p.accept("clear")) {
                f.kind = InjectFault::Kind::Clear;
            } else {
                p.fail(
                    "a fault: 'expander absent', 'expander present', 'i2c corrupt [N | rate P]', "
                    "'i2c stuck [for TIME]' or 'clear'");
            }
            return f;
        }
        if (w == "replay") {
            p.take();
            Replay r;
            r.path =
                p.string("the capture file in quotes (replay \"capture.vcd\" D0=xin0 D1=xin1)");
            while (!p.at_end()) {
                const Token &m = *p.peek();
                const auto eq = m.text.find('=');
                if (m.kind != Token::Kind::Word || eq == std::string::npos || eq == 0 ||
                    eq + 1 == m.text.size())
                    p.fail("a mapping SIGNAL=LINE (such as D0=xin0)");
                const std::string target = m.text.substr(eq + 1);
                check_line(target, m.column + static_cast<int>(eq) + 1);
                r.map.emplace_back(m.text.substr(0, eq), target);
                p.take();
            }
            if (r.map.empty()) p.fail("at least one mapping SIGNAL=LINE (such as D0=xin0)");
            return r;
        }
        if (w == "expect") {
            p.take();
            return expectation(p);
        }
        std::vector<std::string> cands(std::begin(kStatementWords), std::end(kStatementWords));
        for (const auto &[name, uid] : procs_) cands.push_back(name);
        // A name followed by a system call is a process nobody declared.
        static const char *calls[] = {"open", "read", "write", "ioctl", "close", "signal"};
        if (std::isalpha(static_cast<unsigned char>(first.text[0])) && !procs_.count(first.text))
            for (const char *c : calls)
                if (p.peek_word(c, 1))
                    p.fail_at(col, "unknown process '" + first.text +
                                       "': declare it first with 'process " + first.text + "'" +
                                       suggestion(first.text, cands));
        p.fail_at(col, "expected " + statement_expected() + ", found '" + first.text + "'" +
                           suggestion(first.text, cands));
    }

    std::string statement_expected() const {
        return "a statement (press, release, hold, type, bounce, set, card, intercom, fault, "
               "replay, process, "
               "expect, board, or a declared process's name)";
    }

    void check_line(const std::string &name, int column) {
        for (const auto &a : switch_aliases())
            if (lower(name) == a.alias) return;
        if (!opts_.line_exists || opts_.line_exists(name)) return;
        throw LineError{
            column,
            "unknown board line '" + name +
                "': use a switch (hook, xin0, xin1, tamper, bracket), a pin such as GPB0, or a "
                "board line name ('tz2sim lines' lists them)"};
    }

    std::string line_name(LineParser &p, const std::string &what) {
        const Token *t = p.peek();
        if (!t || t->kind != Token::Kind::Word) p.fail(what);
        check_line(t->text, t->column);
        p.take();
        return t->text;
    }

    Action call(LineParser &p, const std::string &proc) {
        ProcCall c;
        c.proc = proc;
        const Token *vt = p.peek();
        if (!vt)
            p.fail(
                "a system call after the process name: open, read, write, ioctl, close or signal");
        const std::string v = lower(vt->text);
        p.take();
        if (v == "open") {
            c.op = ProcCall::Op::Open;
            if (p.peek() && p.peek()->kind == Token::Kind::String) c.path = p.string("a path");
        } else if (v == "read") {
            c.op = ProcCall::Op::Read;
            if (p.accept("loop")) c.op = ProcCall::Op::ReadLoop;
            if (p.peek()) c.count = static_cast<std::size_t>(p.number("a byte count", 0, 65536));
        } else if (v == "write") {
            c.op = ProcCall::Op::Write;
            c.bytes = p.string(
                "the bytes to write, in quotes (escapes: \\n \\r \\t \\0 \\\\ \\\" \\xHH)");
            while (p.peek() && p.peek()->kind == Token::Kind::String)
                c.bytes += p.string("a string");
            if (c.bytes.size() > 65536) p.fail_at(vt->column, "a write holds at most 65536 bytes");
        } else if (v == "ioctl") {
            c.op = ProcCall::Op::Ioctl;
            if (!p.peek_word("width")) {
                const Token *nt = p.peek();
                if (!nt || !p.number_token(*nt))
                    p.fail("an ioctl command number (such as 0x89F2) or 'width'");
                c.cmd = static_cast<unsigned>(p.number("an ioctl command number", 0, 0xFFFFFFFFLL));
            }
            if (p.accept("width")) {
                const int wc = p.here();
                const Time wt = p.time("the pulse width (such as 40us)");
                p.expect_word("period", " and the bit period (ioctl width 40us period 10ms)");
                const int pc = p.here();
                const Time pt = p.time("the bit period (such as 10ms)");
                const auto us = [&](Time t, int col, const char *what) -> unsigned long {
                    if (t % 1000 != 0)
                        p.fail_at(col,
                                  std::string("the ") + what + " is given in whole microseconds");
                    if (t / 1000 > 65535)
                        p.fail_at(
                            col, std::string("the ") + what + " must fit 16 bits: at most 65535us");
                    return static_cast<unsigned long>(t / 1000);
                };
                const unsigned long wus = us(wt, wc, "width");
                const unsigned long pus = us(pt, pc, "period");
                c.arg = (pus << 16) | wus;
                c.arg_text =
                    "width " + std::to_string(wus) + "us period " + std::to_string(pus) + "us";
            } else if (p.accept("arg")) {
                const Token *at = p.peek();
                c.arg = static_cast<unsigned long>(p.number("the argument", 0, 0xFFFFFFFFLL));
                c.arg_text = at->text;
            } else {
                c.arg = 0;
                c.arg_text = "0";
            }
        } else if (v == "close") {
            c.op = ProcCall::Op::Close;
        } else if (v == "signal") {
            c.op = ProcCall::Op::Signal;
            c.sig = p.signal();
        } else {
            p.fail_at(
                vt->column,
                "expected a system call after the process name: open, read, write, ioctl, close "
                "or signal, found '" +
                    vt->text + "'" +
                    suggestion(vt->text, {"open", "read", "write", "ioctl", "close", "signal"}));
        }
        return c;
    }

    Action expectation(LineParser &p) {
        Expect e;
        if (p.accept("no") || p.accept("not")) e.negated = true;
        const Token *t = p.peek();
        const std::string what =
            "what to expect: a process's reads or result, pin, pulse, receiver, bell, log, reset "
            "or lcd";
        if (!t) p.fail(what);
        const std::string w = lower(t->text);
        bool windowed = true;  // needs "within" to mean anything
        if (t->kind == Token::Kind::Word && procs_.count(t->text)) {
            e.proc = t->text;
            p.take();
            windowed = false;
            if (p.accept("reads")) {
                if (p.accept("frame")) {
                    e.kind = Expect::Kind::ReadFrame;
                    e.text = p.bits();
                } else if (p.accept("card")) {
                    e.kind = Expect::Kind::ReadCard;
                    e.card = p.card();
                } else if (p.accept("error")) {
                    e.kind = Expect::Kind::ReadError;
                    e.value = p.value();
                } else if (p.accept("anything") || p.at_end() || p.peek_word("within") ||
                           p.peek_word("for")) {
                    e.kind = Expect::Kind::ReadAny;
                } else if (p.peek()->kind == Token::Kind::String) {
                    const Token &s = *p.peek();
                    if (s.text.size() >= 2 && s.text.front() == '[' && s.text.back() == ']') {
                        e.kind = Expect::Kind::ReadFrame;
                        e.text = p.bits();
                    } else {
                        e.kind = Expect::Kind::ReadEvents;
                        e.text = p.string("event characters");
                        if (e.text.empty())
                            p.fail_at(s.column, "expected at least one event character");
                    }
                } else {
                    p.fail(
                        "what the process reads: event characters in quotes (\"5\"), 'frame' BITS, "
                        "'card' CARD, "
                        "'error' RESULT or 'anything'");
                }
            } else if (p.accept("returns")) {
                e.kind = Expect::Kind::Returns;
                e.value = p.value();
            } else {
                p.fail("'reads' or 'returns' after the process name");
            }
        } else if (w == "pin" || w == "line") {
            p.take();
            e.line =
                line_name(p, "a board line (a pin such as GPB0, a switch, or a board line name)");
            if (p.accept("stays"))
                e.kind = Expect::Kind::PinStays;
            else
                e.kind = Expect::Kind::PinLevel;
            if (p.accept("low") || p.accept("0"))
                e.level = Level::Low;
            else if (p.accept("high") || p.accept("1"))
                e.level = Level::High;
            else
                p.fail("a level: 'low' or 'high'");
            windowed = e.kind == Expect::Kind::PinStays;
        } else if (w == "pulse") {
            p.take();
            e.kind = Expect::Kind::Pulse;
            if (p.accept("low"))
                e.polarity = Level::Low;
            else if (p.accept("high"))
                e.polarity = Level::High;
            p.expect_word("on", " and the line (expect pulse on GPB1 width 40us within 20ms)");
            e.line = line_name(p, "a board line");
            if (p.accept("width")) {
                e.width = p.time("a pulse width (such as 40us)");
                if (p.accept("tolerance")) e.tolerance = p.time("a tolerance (such as 1us)");
            }
        } else if (w == "receiver") {
            p.take();
            if (p.accept("frame")) {
                e.kind = Expect::Kind::ReceiverFrame;
                e.text = p.bits();
            } else if (p.accept("card")) {
                e.kind = Expect::Kind::ReceiverCard;
                e.card = p.card();
            } else {
                e.kind = Expect::Kind::ReceiverAny;
            }
            windowed = false;
        } else if (w == "bell") {
            p.take();
            e.kind = Expect::Kind::Bell;
        } else if (w == "reset") {
            p.take();
            e.kind = Expect::Kind::Reset;
        } else if (w == "log") {
            p.take();
            e.kind = Expect::Kind::Log;
            if (p.accept("containing")) e.containing = true;
            e.text = p.string(
                "the log line in quotes, without its line end (expect log \"Intercom Call\" within "
                "10ms)");
        } else if (w == "lcd") {
            p.take();
            e.kind = Expect::Kind::Lcd;
            if (p.accept("open"))
                e.text = "open";
            else if (p.accept("close"))
                e.text = "close";
            else if (p.accept("write")) {
                e.text = "write";
                e.lcd_first = static_cast<int>(p.number("the first byte", 0, 255));
                e.lcd_second = static_cast<int>(p.number("the second byte", 0, 255));
            } else {
                p.fail("'open', 'close' or 'write' BYTE BYTE after 'lcd'");
            }
        } else {
            std::vector<std::string> cands = {"pin", "pulse", "receiver", "bell",
                                              "log", "reset", "lcd",      "no"};
            for (const auto &[name, uid] : procs_) cands.push_back(name);
            p.fail(what + suggestion(t->text, cands));
        }
        if (p.accept("within") || p.accept("for"))
            e.window = p.time("a time for the deadline (such as 100ms)");
        if (!e.window && (e.negated || windowed))
            p.fail(std::string("'within TIME' or 'for TIME': ") +
                   (e.negated ? "'expect no' needs the time in which it must not happen"
                              : "this expectation needs the time it may take (a deadline)"));
        return e;
    }

    std::string file_;
    const ParseOptions &opts_;
    Time cursor_;
    std::map<std::string, int> procs_;
    bool board_allowed_ = true;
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
    Parser parser(file, opts);
    std::istringstream in(source);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) parser.line(line, ++lineno, r);
    r.scenario.end = parser.cursor();
    return r;
}

ParseResult parse_scenario_file(const std::string &path, const ParseOptions &opts) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ParseResult r;
        r.scenario.file = path;
        r.errors.push_back({path, {0, 0}, "cannot read the file"});
        return r;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_scenario(path, ss.str(), opts);
}

// Writes bytes as a double-quoted literal in printable ASCII. The loop runs over the string's
// length, so embedded zero bytes are kept and shown as \0.
std::string quote(const std::string &bytes) {
    std::string s = "\"";
    for (char c : bytes) {
        // Without the conversion a byte of 128 or more could be negative and print as eight hex
        // digits; 0xC3 must become \xC3.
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

// Results of 0 and up print as they are, -11 gives "-11 (EAGAIN)", and a negative without a name
// stays a plain number.
std::string describe_errno(long result) {
    if (result >= 0) return std::to_string(result);
    // The range test comes before the negation, which would overflow for the smallest long.
    const char *n = result >= -kMaxErrno ? errno_name(-result) : nullptr;
    if (n != nullptr) return std::to_string(result) + " (" + n + ")";
    return std::to_string(result);
}

std::string describe(const ProcCall &c) {
    switch (c.op) {
        case ProcCall::Op::Open:
            return "open " + quote(c.path);
        case ProcCall::Op::Read:
            return "read " + std::to_string(c.count);
        case ProcCall::Op::ReadLoop:
            return "read loop " + std::to_string(c.count);
        case ProcCall::Op::Write:
            return "write " + quote(c.bytes);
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

std::string describe(const Expect &e) {
    std::string s;
    const std::string to_read = e.negated ? " not to read " : " to read ";
    switch (e.kind) {
        case Expect::Kind::ReadEvents:
            s = e.proc + to_read + quote(e.text);
            break;
        case Expect::Kind::ReadFrame:
            s = e.proc + to_read + "the frame [" + e.text + "]";
            break;
        case Expect::Kind::ReadCard:
            s = e.proc + to_read + "a frame of card " + e.card->describe();
            break;
        case Expect::Kind::ReadError:
            s = e.proc + "'s read" + (e.negated ? " not" : "") + " to fail with " +
                describe_errno(e.value);
            break;
        case Expect::Kind::ReadAny:
            s = e.proc + (e.negated ? " to read nothing" : " to read something");
            break;
        case Expect::Kind::Returns:
            s = e.proc + "'s last call" + (e.negated ? " not" : "") + " to return " +
                describe_errno(e.value);
            break;
        case Expect::Kind::PinLevel:
            s = "line " + e.line + (e.negated ? " never " : " ") + level_name(e.level);
            break;
        case Expect::Kind::PinStays:
            s = "line " + e.line + (e.negated ? " not" : "") + " to stay " + level_name(e.level);
            break;
        case Expect::Kind::Pulse:
            s = std::string(e.negated ? "no " : "a ") +
                (e.polarity ? std::string(level_name(*e.polarity)) + " " : "") + "pulse on " +
                e.line;
            if (e.width) s += " " + format_time(*e.width) + " wide";
            break;
        case Expect::Kind::ReceiverFrame:
            s = std::string("the Wiegand receiver") + (e.negated ? " not" : "") + " to get [" +
                e.text + "]";
            break;
        case Expect::Kind::ReceiverCard:
            s = std::string("the Wiegand receiver") + (e.negated ? " not" : "") + " to get card " +
                e.card->describe();
            break;
        case Expect::Kind::ReceiverAny:
            s = e.negated ? "the Wiegand receiver to get nothing"
                          : "the Wiegand receiver to get a frame";
            break;
        case Expect::Kind::Bell:
            s = e.negated ? "no bell" : "a bell";
            break;
        case Expect::Kind::Log:
            s = std::string(e.negated ? "no " : "") + "log line " +
                (e.containing ? "containing " : "") + quote(e.text);
            break;
        case Expect::Kind::Reset:
            s = e.negated ? "no watchdog reset" : "a watchdog reset";
            break;
        case Expect::Kind::Lcd:
            s = std::string(e.negated ? "no " : "") + "LCD " + e.text;
            if (e.text == "write")
                s += " " + std::to_string(e.lcd_first) + " " + std::to_string(e.lcd_second);
            break;
    }
    if (e.window)
        s += (e.negated || e.kind == Expect::Kind::PinStays ? " for " : " within ") +
             format_time(*e.window);
    return s;
}

}  // namespace tz2sim
