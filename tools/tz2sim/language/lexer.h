// The lexer of the scenario language: a line into words and strings (with
// their escapes), each with its column, and the comment that may end it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tz2sim {

struct Token {
    enum class Kind { Word, String } kind = Kind::Word;
    std::string text;  // a string token holds its bytes after escapes
    int column = 0;
    int end_column = 0;  // one past the token
};

// A malformed line: where, and what was expected there.
struct LineError {
    int column;
    std::string message;
};

struct LexedLine {
    std::vector<Token> tokens;
    std::size_t comment_at = std::string::npos;  // the byte where a comment starts
};

// Splits a line into tokens; false with `error` set on a lexical error.
bool tokenize(const std::string &line, LexedLine &out, LineError &error);

// Words of the language are matched without regard to case.
std::string lower(std::string s);
// Columns count characters, not bytes, so µ is one column.
int column_of(const std::string &line, std::size_t byte);
// " (did you mean 'X'?)" for the candidate nearest to `word`, or "".
std::string suggestion(const std::string &word, const std::vector<std::string> &candidates);
// A hexadecimal digit's value, or -1.
int hexval(char c);
// A byte as a message shows it: itself when printable, else \xHH.
std::string printable(char c);

}  // namespace tz2sim
