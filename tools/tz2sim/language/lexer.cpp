#include "lexer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tz2sim {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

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

}  // namespace

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int column_of(const std::string &line, std::size_t byte) {
    int col = 1;
    for (std::size_t i = 0; i < byte && i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
    return col;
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

std::string printable(char c) {
    if (c >= 33 && c < 127) return std::string(1, c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
    return buf;
}

bool tokenize(const std::string &line, LexedLine &out, LineError &error) {
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            out.comment_at = i;
            break;
        }
        Token t;
        t.column = column_of(line, i);
        if (c == '"') {
            t.kind = Token::Kind::String;
            std::size_t j = i + 1;
            bool closed = false;
            while (j < line.size()) {
                const char d = line[j];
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
                if (j + 1 >= line.size()) break;
                const char e = line[j + 1];
                const int ecol = column_of(line, j);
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
                        const int h1 = j + 2 < line.size() ? hexval(line[j + 2]) : -1;
                        const int h2 = j + 3 < line.size() ? hexval(line[j + 3]) : -1;
                        if (h1 < 0 || h2 < 0) {
                            error = {ecol,
                                     "expected two hexadecimal digits after \\x (\\x00 to \\xFF)"};
                            return false;
                        }
                        t.text.push_back(static_cast<char>(h1 * 16 + h2));
                        j += 4;
                        break;
                    }
                    default:
                        error = {ecol, std::string("unknown escape '\\") + e +
                                           "' (known: \\n \\r \\t \\0 \\\\ \\\" \\xHH)"};
                        return false;
                }
            }
            if (!closed) {
                error = {t.column, "unterminated string: expected a closing '\"'"};
                return false;
            }
            t.end_column = column_of(line, j);
            i = j;
        } else {
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' &&
                   line[j] != '"' && line[j] != '#')
                ++j;
            // A comment begins after a blank: '#' right after a word would
            // drop the rest of the line without a word ("type 1234#").
            if (j < line.size() && line[j] == '#') {
                error = {column_of(line, j),
                         "'#' right after a word: a comment begins after a blank, and the key # "
                         "is written in quotes (type \"1234#\")"};
                return false;
            }
            t.text = line.substr(i, j - i);
            t.end_column = column_of(line, j);
            i = j;
        }
        out.tokens.push_back(std::move(t));
    }
    return true;
}
}  // namespace tz2sim
