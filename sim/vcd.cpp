#include "vcd.h"

#include <cctype>
#include <fstream>
#include <map>

namespace sim {

namespace {

bool fail(std::string *error, const std::string &what) {
    if (error != nullptr) *error = what;
    return false;
}

// "10 us", "10us", "1 ns" ... in picoseconds.
bool parse_timescale(const std::string &text, std::int64_t &ps) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::int64_t n = 0;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        if (n <= 100) n = n * 10 + (text[i] - '0');  // past 100 it is no timescale: stop counting
        ++i;
        ++digits;
    }
    if (digits == 0 || (n != 1 && n != 10 && n != 100)) return false;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
        unit.push_back(text[i++]);
    static const std::map<std::string, std::int64_t> units = {
        {"s", 1000000000000LL}, {"ms", 1000000000LL}, {"us", 1000000LL},
        {"ns", 1000LL},         {"ps", 1LL},          {"fs", 0}};
    auto it = units.find(unit);
    if (it == units.end() || it->second == 0) return false;
    ps = n * it->second;
    return true;
}

// Whitespace-separated words with the line and column each starts at.
class Words {
  public:
    explicit Words(const std::string &text) : text_(text) {}
    bool next(std::string &word) {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            if (text_[pos_] == '\n') {
                ++line_;
                line_start_ = pos_ + 1;
            }
            ++pos_;
        }
        if (pos_ >= text_.size()) return false;
        const std::size_t begin = pos_;
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        word.assign(text_, begin, pos_ - begin);
        word_line_ = line_;
        word_column_ = begin - line_start_ + 1;
        return true;
    }
    // "LINE:COLUMN" of the word read last.
    std::string where() const {
        return std::to_string(word_line_) + ":" + std::to_string(word_column_);
    }

  private:
    const std::string &text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t word_line_ = 1;
    std::size_t word_column_ = 1;
};

}  // namespace

std::optional<std::size_t> Vcd::find(const std::string &name) const {
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const Signal &s = signals[i];
        if (s.name == name || (!s.scope.empty() && s.scope + "." + s.name == name)) return i;
    }
    return std::nullopt;
}

std::vector<Vcd::Change> Vcd::changes_of(std::size_t signal) const {
    std::vector<Change> out;
    for (const Change &c : changes)
        if (c.signal == signal) out.push_back(c);
    return out;
}

std::optional<Vcd> Vcd::parse(const std::string &text, std::string *error) {
    Vcd vcd;
    Words in(text);
    std::string tok;
    std::vector<std::string> scopes;
    std::map<std::string, std::size_t> by_id;
    bool in_definitions = true;
    std::int64_t units = 0;  // current time, in dump units
    // Errors name the word they are found at: "LINE:COLUMN: what".
    const auto fail_here = [&](const std::string &what) { return fail(error, in.where() + ": " + what); };
    // A file that does not begin as a dump does is refused before any of
    // its words is read, so that no message shows what it holds.
    {
        Words first(text);
        std::string w;
        static const char *const kOpening[] = {"$date",  "$version", "$timescale", "$comment",
                                               "$scope", "$var",     "$enddefinitions"};
        bool dump = false;
        if (first.next(w))
            for (const char *k : kOpening) dump = dump || w == k;
        if (!dump) {
            fail(error, "1:1: not a Value Change Dump (it does not begin with a section such as "
                        "$date, $version, $timescale or $scope)");
            return std::nullopt;
        }
    }
    auto section = [&](std::vector<std::string> &words) {
        words.clear();
        std::string w;
        while (in.next(w)) {
            if (w == "$end") return true;
            words.push_back(w);
        }
        return false;
    };
    auto value_change = [&](char value, const std::string &id) -> bool {
        auto it = by_id.find(id);
        if (it == by_id.end())
            return fail_here("value change of an undeclared signal '" + id + "'");
        const char v = static_cast<char>(std::tolower(static_cast<unsigned char>(value)));
        if (v != '0' && v != '1' && v != 'x' && v != 'z')
            return fail_here("bad value for signal '" + id + "'");
        if (vcd.signals[it->second].width != 1) return true;
        vcd.changes.push_back({vcd.end, it->second, v});
        return true;
    };
    std::vector<std::string> words;
    while (in.next(tok)) {
        if (tok[0] == '$') {
            if (tok == "$end") continue;  // the end of $dumpvars and the like
            if (tok == "$dumpvars" || tok == "$dumpon" || tok == "$dumpoff" || tok == "$dumpall")
                continue;
            if (!section(words)) {
                fail_here("unterminated " + tok);
                return std::nullopt;
            }
            if (tok == "$timescale") {
                // Stamps already read were in the old unit: no second timescale then.
                if (!in_definitions) {
                    fail_here("$timescale after the definitions");
                    return std::nullopt;
                }
                std::string t;
                for (auto &w : words) t += w;
                if (!parse_timescale(t, vcd.timescale_ps)) {
                    fail_here("unsupported timescale '" + t + "'");
                    return std::nullopt;
                }
            } else if (tok == "$scope") {
                scopes.push_back(words.size() >= 2 ? words[1] : "");
            } else if (tok == "$upscope") {
                if (!scopes.empty()) scopes.pop_back();
            } else if (tok == "$var") {
                if (words.size() < 4) {
                    fail_here("short $var declaration");
                    return std::nullopt;
                }
                Signal s;
                if (words[1].empty() || words[1].size() > 6 ||
                    words[1].find_first_not_of("0123456789") != std::string::npos) {
                    fail_here("bad $var width '" + words[1] + "'");
                    return std::nullopt;
                }
                s.width = static_cast<unsigned>(std::stoul(words[1]));
                s.id = words[2];
                s.name = words[3];
                for (std::size_t i = 0; i < scopes.size(); ++i)
                    s.scope += (i ? "." : "") + scopes[i];
                by_id[s.id] = vcd.signals.size();
                vcd.signals.push_back(s);
            } else if (tok == "$enddefinitions") {
                in_definitions = false;
            }
            continue;
        }
        if (in_definitions) {
            fail_here("a word that is no section among the definitions");
            return std::nullopt;
        }
        if (tok[0] == '#') {
            // Stamps and their product with the timescale are checked: a
            // time past the 64-bit count of nanoseconds is an error.
            std::int64_t t = 0;
            for (std::size_t i = 1; i < tok.size(); ++i) {
                if (!std::isdigit(static_cast<unsigned char>(tok[i]))) {
                    fail_here("bad time stamp '" + tok + "'");
                    return std::nullopt;
                }
                if (__builtin_mul_overflow(t, 10, &t) || __builtin_add_overflow(t, tok[i] - '0', &t)) {
                    fail_here("time stamp '" + tok + "' is past the range of a 64-bit count");
                    return std::nullopt;
                }
            }
            if (t < units) {
                fail_here("time stamp '" + tok + "' goes back in time");
                return std::nullopt;
            }
            // The timescales are 1, 10 or 100 of a unit: one of the two
            // divides the other exactly.
            Time ns;
            if (vcd.timescale_ps < 1000)
                ns = t / (1000 / vcd.timescale_ps);
            else if (__builtin_mul_overflow(t, vcd.timescale_ps / 1000, &ns)) {
                fail_here("time stamp '" + tok + "' is past the last nanosecond of simulated time");
                return std::nullopt;
            }
            units = t;
            vcd.end = ns;
        } else if (tok[0] == 'b' || tok[0] == 'B') {
            std::string id;
            if (!in.next(id)) {
                fail_here("vector value without a signal");
                return std::nullopt;
            }
            auto it = by_id.find(id);
            if (it == by_id.end()) {
                fail_here("value change of an undeclared signal '" + id + "'");
                return std::nullopt;
            }
            if (vcd.signals[it->second].width == 1 && tok.size() >= 2 &&
                !value_change(tok.back(), id))  // a one-bit vector: its last bit
                return std::nullopt;
        } else if (tok[0] == 'r' || tok[0] == 'R') {
            std::string id;
            in.next(id);  // reals are not replayed
        } else if (std::string("01xzXZ").find(tok[0]) != std::string::npos) {
            if (tok.size() < 2) {
                fail_here("scalar value without a signal");
                return std::nullopt;
            }
            if (!value_change(tok[0], tok.substr(1))) return std::nullopt;
        } else {
            fail_here("unexpected '" + tok + "'");
            return std::nullopt;
        }
    }
    if (in_definitions) {
        fail(error, in.where() + ": no $enddefinitions");
        return std::nullopt;
    }
    return vcd;
}

std::optional<Vcd> Vcd::load(const std::string &path, std::string *error) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        fail(error, "cannot open " + path);
        return std::nullopt;
    }
    const std::streamoff size = f.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes) {
        fail(error, path + ": " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(kMaxFileBytes >> 20) + " MiB a replay reads");
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    f.seekg(0);
    if (!f.read(text.data(), size)) {
        fail(error, "cannot read " + path);
        return std::nullopt;
    }
    std::string why;
    auto vcd = parse(text, &why);
    if (!vcd) fail(error, path + ":" + why);
    return vcd;
}

}  // namespace sim
