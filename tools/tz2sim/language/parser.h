// The scenario parser's own parts, shared by its two sources: the reader of
// one line (a cursor over its tokens with the readers of times, numbers,
// keys, bits, cards, ...) and the statement parser the statement table's
// functions work through (statements.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "lexer.h"
#include "scenario.h"
#include "time_text.h"

namespace tz2sim {

// The numbered signals 1 to 31.
constexpr int kSignals = 31;
const char *errno_name(long e);
std::optional<long> errno_value(const std::string &name);
// A signal by its name with or without "SIG" ("SIGINT", "INT").
std::optional<int> signal_value(const std::string &name);

// Every word of the language (not the system calls): no process may be named so.
const std::set<std::string> &keywords();

// The most keys one `type` takes, and the longest an expectation may wait:
// a run waits out a window that is not met, and what it keeps for a
// pending expectation is bounded by the session's look-back, not by this.
constexpr std::size_t kMaxTypedKeys = 100000;
constexpr Time kMaxWindow = sim::seconds(1000 * 3600);
constexpr const char *kMaxWindowText = "3600000s";

// A 64-bit count of nanoseconds.
constexpr const char *kTimeRange = "simulated time (about 292 years)";

class LineParser {
  public:
    using Names = std::map<std::string, Token>;
    explicit LineParser(const std::string &line, const Names *names = nullptr)
        : line_(line), names_(names) {}

    // Splits the line into tokens, each $NAME replaced by its value; false on
    // a lexical error or an unknown name (in error_).
    bool tokenize() {
        LexedLine out;
        if (!tz2sim::tokenize(line_, out, error_)) return false;
        toks_ = std::move(out.tokens);
        comment_at_ = out.comment_at;
        for (Token &t : toks_) {
            if (t.kind != Token::Kind::Word || t.text.size() < 2 || t.text[0] != '$') continue;
            const auto it =
                names_ != nullptr ? names_->find(t.text.substr(1)) : Names::const_iterator{};
            if (names_ == nullptr || it == names_->end()) {
                error_ = {t.column, "unknown name '" + t.text +
                                        "': give it a value first with 'let " + t.text.substr(1) +
                                        " = VALUE'"};
                return false;
            }
            t = Token{it->second.kind, it->second.text, t.column, t.end_column};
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
        if (out_of_range)
            fail_at(t->column, "'" + t->text + "' is past the last nanosecond of " + kTimeRange);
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
            // The first character says which writing it is: name the first
            // one that does not belong to it.
            const char *alphabet = (s[0] == '0' || s[0] == '1') ? "01" : "+_";
            const std::size_t bad = s.find_first_not_of(alphabet);
            if (bad != std::string::npos)
                fail_at(t->column, what + ", found '" + printable(s[bad]) + "' in " + t->text);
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

    std::size_t pos() const { return pos_; }

  private:
    const std::string &line_;
    const Names *names_;
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    std::size_t comment_at_ = std::string::npos;
    int last_time_column_ = 0;
    LineError error_{};
};

class StatementParser {
  public:
    StatementParser(const std::string &file, const ParseOptions &opts)
        : file_(file), opts_(opts), cursor_(opts.start) {
        for (const auto &p : opts.processes) procs_[p] = 0;
        board_allowed_ = opts.allow_board_options;
    }

    void line(const std::string &text, int lineno, ParseResult &out);
    // "after WHAT within TIME STATEMENT": an expectation that carries the
    // statement out when it holds.
    Action after_happening(LineParser &p, int lineno, const std::string &text);

    Time cursor() const { return cursor_; }

    // ---- what the statement table's functions use ----
    LineParser &p() { return *p_; }
    Time time() const { return t_; }
    int column() const { return col_; }  // the keyword's column
    const std::string &process() const { return proc_; }
    // For an expectation: it needs "within" to mean anything.
    void windowed(bool w) { windowed_ = w; }

    Action board();
    Action process_decl();
    Action bounce();
    Action press();
    Action release();
    Action hold();
    Action type();
    Action set();
    Action card();
    Action intercom();
    Action fault();
    Action replay();
    Action expect();
    Action let();
    Action repeat();
    Action load();
    Action unload();

    // After line(): the count of the 'repeat N {' block it opened, or whether
    // it was the '}' that closes one.
    std::optional<std::int64_t> take_repeat() { return std::exchange(repeat_, std::nullopt); }
    bool take_close() { return std::exchange(close_, false); }

    Action call_open();
    Action call_read();
    Action call_write();
    Action call_ioctl();
    Action call_close();
    Action call_signal();

    Action expect_reads();
    Action expect_returns();
    Action expect_pin();
    Action expect_pulse();
    Action expect_receiver();
    Action expect_bell();
    Action expect_reset();
    Action expect_log();
    Action expect_lcd();
    Action expect_one_of();
    Action expect_register();
    Action expect_expander();
    Action expect_i2c();
    Action expect_thread();

  private:
    // The table's rows of one group, and their keywords.
    static std::vector<const StatementSyntax *> rows(StatementSyntax::Group g) {
        std::vector<const StatementSyntax *> v;
        for (const StatementSyntax &s : statement_table())
            if (s.group == g) v.push_back(&s);
        return v;
    }
    static std::vector<std::string> words(StatementSyntax::Group g) {
        std::vector<std::string> v;
        for (const StatementSyntax *s : rows(g)) v.emplace_back(s->keyword);
        return v;
    }
    // "a, b, c or d"
    static std::string either(const std::vector<std::string> &w, const char *last = " or ") {
        std::string s;
        for (std::size_t i = 0; i < w.size(); ++i)
            s += (i == 0 ? "" : i + 1 == w.size() ? last : ", ") + w[i];
        return s;
    }
    // The row whose keyword (or alias) the cursor is at, taken.
    const StatementSyntax *take_row(LineParser &p, StatementSyntax::Group g) {
        for (const StatementSyntax *s : rows(g))
            if (p.accept(s->keyword) || (s->alias != nullptr && p.accept(s->alias))) return s;
        return nullptr;
    }
    Action run_row(const StatementSyntax &s) { return s.parse(*this); }

    Action statement(LineParser &p, Time t) {
        const Token &first = *p.peek();
        p_ = &p;
        t_ = t;
        col_ = first.column;
        if (first.kind == Token::Kind::Word && procs_.count(first.text)) {
            p.take();
            return call(p, first.text);
        }
        if (first.kind != Token::Kind::Word) p.fail(statement_expected());
        if (const StatementSyntax *s = take_row(p, StatementSyntax::Group::Statement))
            return run_row(*s);
        std::vector<std::string> cands = {"at", "after"};
        for (const std::string &w : words(StatementSyntax::Group::Statement)) cands.push_back(w);
        for (const auto &[name, uid] : procs_) cands.push_back(name);
        // A name followed by a system call is a process nobody declared.
        if (std::isalpha(static_cast<unsigned char>(first.text[0])) && !procs_.count(first.text))
            for (const std::string &c : words(StatementSyntax::Group::Call))
                if (p.peek_word(c.c_str(), 1))
                    p.fail_at(col_, "unknown process '" + first.text +
                                        "': declare it first with 'process " + first.text + "'" +
                                        suggestion(first.text, cands));
        p.fail_at(col_, "expected " + statement_expected() + ", found '" + first.text + "'" +
                            suggestion(first.text, cands));
    }

    std::string statement_expected() const {
        return "a statement (" + either(words(StatementSyntax::Group::Statement), ", ") +
               ", or a declared process's name)";
    }

    Action call(LineParser &p, const std::string &proc) {
        proc_ = proc;
        const std::vector<std::string> calls = words(StatementSyntax::Group::Call);
        const Token *vt = p.peek();
        if (!vt) p.fail("a system call after the process name: " + either(calls));
        col_ = vt->column;
        if (const StatementSyntax *s = take_row(p, StatementSyntax::Group::Call)) {
            Action a = run_row(*s);
            std::get<ProcCall>(a).proc = proc;
            return a;
        }
        p.fail_at(vt->column, "expected a system call after the process name: " + either(calls) +
                                  ", found '" + vt->text + "'" + suggestion(vt->text, calls));
    }

  public:
    void check_line(const std::string &name, int column) {
        for (const auto &a : switch_aliases())
            if (lower(name) == a.alias) return;
        if (!opts_.line_exists || opts_.line_exists(name)) return;
        throw LineError{
            column,
            "unknown board line '" + name +
                "': use a switch (" + sim::wiring::switch_list() +
                "), a pin such as GPB0, or a board line name ('tz2sim lines' lists them)"};
    }

    std::string line_name(const std::string &what) {
        LineParser &p = *p_;
        const Token *t = p.peek();
        if (!t || t->kind != Token::Kind::Word) p.fail(what);
        check_line(t->text, t->column);
        p.take();
        return t->text;
    }

    bool declared(const std::string &name) const { return procs_.count(name) != 0; }
    void declare(const std::string &name, int uid) { procs_[name] = uid; }
    bool board_allowed() const { return board_allowed_; }

    // After 'expect' ['no']: the expectation's row, then its window.
    Action expectation() {
        LineParser &p = *p_;
        Expect e;
        if (p.accept("no") || p.accept("not")) e.negated = true;
        const Token *t = p.peek();
        const std::vector<std::string> kinds = words(StatementSyntax::Group::Expectation);
        const std::string what = "what to expect: a process's reads or result, " + either(kinds);
        if (!t) p.fail(what);
        windowed_ = true;
        Action a;
        if (t->kind == Token::Kind::Word && procs_.count(t->text)) {
            proc_ = t->text;
            p.take();
            const StatementSyntax *s = take_row(p, StatementSyntax::Group::ProcessExpectation);
            if (s == nullptr) p.fail("'reads' or 'returns' after the process name");
            a = run_row(*s);
        } else if (const StatementSyntax *s = take_row(p, StatementSyntax::Group::Expectation)) {
            a = run_row(*s);
        } else {
            std::vector<std::string> cands = kinds;
            cands.emplace_back("no");
            for (const auto &[name, uid] : procs_) cands.push_back(name);
            p.fail(what + suggestion(t->text, cands));
        }
        e.what = std::move(std::get<Expect>(a).what);
        const auto *log = std::get_if<ExpectLog>(&e.what);
        const auto *reads = std::get_if<ExpectReads>(&e.what);
        const auto *i2c = std::get_if<ExpectI2c>(&e.what);
        if (e.negated &&
            ((log != nullptr && log->count) ||
             (reads != nullptr && reads->of == ExpectReads::Of::Count) ||
             (i2c != nullptr && i2c->count) || std::holds_alternative<ExpectOneOf>(e.what)))
            p.fail_at(
                t->column,
                "a count or 'one of' says how many: write it without 'no' (count 0 for none)");
        if (p.accept("within") || p.accept("for")) {
            e.window = p.time("a time for the deadline (such as 100ms)");
            if (*e.window > kMaxWindow)
                p.fail_at(p.last_time_column(),
                          "an expectation waits at most " + std::string(kMaxWindowText) +
                              " (1000 hours), found " + format_time(*e.window));
        }
        if (!e.window && (e.negated || windowed_))
            p.fail(std::string("'within TIME' or 'for TIME': ") +
                   (e.negated ? "'expect no' needs the time in which it must not happen"
                              : "this expectation needs the time it may take (a deadline)"));
        return e;
    }

  private:
    std::string file_;
    const ParseOptions &opts_;
    Time cursor_;
    std::map<std::string, int> procs_;
    bool board_allowed_ = true;
    LineParser *p_ = nullptr;
    Time t_ = 0;
    int col_ = 0;
    std::string proc_;
    bool windowed_ = true;
    LineParser::Names names_;    // let NAME = VALUE
    bool no_statement_ = false;  // the line's row made no statement (let, repeat)
    std::optional<std::int64_t> repeat_;
    bool close_ = false;

  public:
    bool explicit_load = false;  // a `load` statement was seen
};

}  // namespace tz2sim
