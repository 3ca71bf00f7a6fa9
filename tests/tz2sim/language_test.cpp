// The language's structure and the statements beyond the basic ones: repeat
// blocks, named values, counts, the module's lifecycle, observations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tz2sim/scenario.h"
#include "tz2sim/session.h"

namespace {

using namespace tz2sim;
using sim::milliseconds;
using testing::HasSubstr;

ParseResult parse(const std::string &text) {
    ParseOptions o;
    o.line_exists = board_line_exists;
    return parse_scenario("s.tz2", text, o);
}

std::vector<Time> times_of(const ParseResult &r) {
    std::vector<Time> v;
    for (const Statement &st : r.scenario.statements) v.push_back(st.time);
    return v;
}

TEST(Repeat, ABlockIsItsLinesNTimesOverAndItsTimesAddUp) {
    const ParseResult r = parse(
        "let GAP = 40ms\n"
        "let N = 3\n"
        "repeat $N {\n"
        "  after $GAP press 5\n"
        "  repeat 2 {\n"
        "    after 10ms release 5\n"
        "  }\n"
        "}\n"
        "after 1ms press 6\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    std::vector<Time> want;
    for (Time ms : {40, 50, 60, 100, 110, 120, 160, 170, 180, 181}) want.push_back(milliseconds(ms));
    EXPECT_EQ(times_of(r), want);
    // Each round's statements keep the block's own line numbers.
    EXPECT_EQ(r.scenario.statements[3].pos.line, 4);
    EXPECT_EQ(r.scenario.statements[3].text, "after $GAP press 5");
    EXPECT_EQ(std::get<KeyPress>(r.scenario.statements[3].action).keys, "5");
}

TEST(Repeat, NamedValuesStandForAnyWordOrString) {
    const ParseResult r = parse("let KEY = K\nlet TEXT = \"Intercom Call\"\npress $KEY\n"
                                "expect log $TEXT within 1s\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    EXPECT_EQ(std::get<KeyPress>(r.scenario.statements[0].action).keys, "K");
    const Expect &e = std::get<Expect>(r.scenario.statements[1].action);
    EXPECT_EQ(std::get<ExpectLog>(e.what).text, "Intercom Call");
}

struct ErrorCase {
    const char *name;
    const char *source;
    int line;
    int column;
    const char *message;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class LanguageError : public testing::TestWithParam<ErrorCase> {};

TEST_P(LanguageError, SaysWhereAndWhat) {
    const ErrorCase &c = GetParam();
    const ParseResult r = parse(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.errors.size(), 1u) << r.errors[1].text();
    EXPECT_EQ(r.errors[0].pos.line, c.line) << r.errors[0].text();
    EXPECT_EQ(r.errors[0].pos.column, c.column) << r.errors[0].text();
    EXPECT_THAT(r.errors[0].message, HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Structure, LanguageError,
    testing::Values(
        ErrorCase{"UnclosedRepeat", "repeat 2 {\npress 5\n", 1, 1, "needs its closing '}'"},
        ErrorCase{"StrayClose", "press 5\n  }\n", 2, 3, "closes no 'repeat' block"},
        ErrorCase{"RepeatWithoutBrace", "repeat 2\n", 1, 9, "'{'"},
        ErrorCase{"RepeatZero", "repeat 0 {\n}\n", 1, 8, "from 1 to 1000000"},
        // An error in a block is reported once, not once a round.
        ErrorCase{"ErrorInABlock", "repeat 5 {\npres 5\n}\n", 2, 1, "did you mean 'press'?"},
        ErrorCase{"UnknownName", "press $KEY\n", 1, 7, "unknown name '$KEY'"},
        ErrorCase{"LetWithATime", "at 1s let X = 1\n", 1, 7, "'let' takes no time"},
        ErrorCase{"LetNeedsAValue", "let X =\n", 1, 8, "a value"},
        ErrorCase{"LetAKeyword", "let press = 1\n", 1, 5, "a word of the language"},
        ErrorCase{"NamedValueChecked", "let T = 40\nafter $T press 5\n", 2, 7, "with its unit"}),
    [](const testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

}  // namespace
