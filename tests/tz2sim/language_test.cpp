// The language's structure and the statements beyond the basic ones: repeat
// blocks, named values, counts, the module's lifecycle, observations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "scenario.h"
#include "runner.h"
#include "session.h"
#include "time_text.h"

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
    for (Time ms : {40, 50, 60, 100, 110, 120, 160, 170, 180, 181})
        want.push_back(milliseconds(ms));
    EXPECT_EQ(times_of(r), want);
    // Each round's statements keep the block's own line numbers.
    EXPECT_EQ(r.scenario.statements[3].pos.line, 4);
    EXPECT_EQ(r.scenario.statements[3].text, "after $GAP press 5");
    EXPECT_EQ(std::get<KeyPress>(r.scenario.statements[3].action).keys, "5");
}

TEST(Repeat, NestedBlocksStopAtTheBoundInsteadOfFillingMemory) {
    ParseOptions o;
    o.max_statements = 50;
    const ParseResult r =
        parse_scenario("s.tz2", "repeat 1000 {\n  repeat 1000 {\n    press 5\n  }\n}\n", o);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].text(),
              "s.tz2:2:3: error: the 'repeat' blocks make more than 50 statements");
    EXPECT_LE(r.scenario.statements.size(), 51u);
}

struct BoundCase {
    const char *name;
    std::string source;
    std::string error;  // the one error
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

std::string nested(int levels, const char *body) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "repeat 1000000 {\n";
    s += body;
    for (int i = 0; i < levels; ++i) s += "}\n";
    return s;
}

class RepeatBound : public testing::TestWithParam<BoundCase> {};

// Blocks that make no statements, or nest without end, once kept the parser
// (and `check`) busy for ever; they stop at a bound with one clear error.
TEST_P(RepeatBound, StopsTheParseWithOneError) {
    ParseOptions o;
    o.max_lines_read = 100000;
    const ParseResult r = parse_scenario("s.tz2", GetParam().source, o);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].text(), GetParam().error);
    EXPECT_LE(r.lines_read, o.max_lines_read + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Structure, RepeatBound,
    testing::Values(
        BoundCase{"CommentsOnly", nested(2, "# nothing here\n"),
                  "s.tz2:3:1: error: the 'repeat' blocks read more than 100000 lines (blocks "
                  "that repeat no statement?)"},
        BoundCase{"LetOnly", nested(3, "let X = 1\n"),
                  "s.tz2:4:1: error: the 'repeat' blocks read more than 100000 lines (blocks "
                  "that repeat no statement?)"},
        BoundCase{"EmptyBodies", nested(3, ""),
                  "s.tz2:3:1: error: the 'repeat' blocks read more than 100000 lines (blocks "
                  "that repeat no statement?)"},
        BoundCase{"DeepNesting", nested(100000, "press 5\n"),
                  "s.tz2:65:1: error: 'repeat' blocks nest at most 64 deep"},
        BoundCase{"DeepAndUnclosed", nested(100000, "").substr(0, 100000 * 17),
                  "s.tz2:1:1: error: a 'repeat' block needs its closing '}' on a line of "
                  "its own"}),
    [](const testing::TestParamInfo<BoundCase> &i) { return std::string(i.param.name); });

TEST(Repeat, SixtyFourLevelsAreWithinTheBound) {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "repeat 1 {\n";
    s += "press 5\n";
    for (int i = 0; i < 64; ++i) s += "}\n";
    const ParseResult r = parse(s);
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    EXPECT_EQ(r.scenario.statements.size(), 1u);
}

// An editor's byte-order mark is not part of the first line.
TEST(Scenario, AByteOrderMarkAtTheStartIsSkipped) {
    const ParseResult r = parse("\xEF\xBB\xBFpress 5\nrelase 5\n");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.scenario.statements.size(), 1u);
    EXPECT_EQ(r.scenario.statements[0].pos.column, 1);
    EXPECT_THAT(r.errors[0].text(), testing::StartsWith("s.tz2:2:1: error:"));
}

TEST(Repeat, NamedValuesStandForAnyWordOrString) {
    // A name may be a word of the language: it is only read as $NAME.
    const ParseResult r = parse(
        "let KEY = K\nlet log = \"Intercom Call\"\npress $KEY\n"
        "expect log $log within 1s\n");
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
        ErrorCase{"NamedValueChecked", "let T = 40\nafter $T press 5\n", 2, 7, "with its unit"},
        ErrorCase{"OpenFlags", "process a\na open rdonly nowait\n", 2, 15, "open flags"},
        ErrorCase{"BadBuffer", "process a\na read 10 buffer far\n", 2, 18, "a buffer"},
        ErrorCase{"CountWithNo", "expect no log \"x\" count 2 for 1s\n", 1, 11, "without 'no'"},
        ErrorCase{"OneOfOne", "process a\nexpect one of a reads \"5\" within 1s\n", 2, 17,
                  "two or more"},
        ErrorCase{"ExpanderRegisterName", "expect expander register output2 0\n", 1, 26,
                  "an expander register"},
        ErrorCase{"LoadStep", "fault load timer\n", 1, 12, "a step of the load"}),
    [](const testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// ---- running ----------------------------------------------------------------------------

struct RunResult {
    std::string timeline;
    std::vector<Failure> failures;
    std::size_t passed = 0, total = 0;
};

// Runs a scenario on the shipped module the way `tz2sim run` does.
RunResult run(const std::string &text) {
    const ParseResult r = parse(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.errors[0].text());
    RunResult out;
    SessionConfig cfg;
    cfg.file = "s.tz2";
    cfg.sink = [&](const std::string &l) { out.timeline += l + "\n"; };
    apply_board_options(r.scenario, cfg);
    Session s(cfg);
    if (r.scenario.explicit_load || s.load()) play(s, r.scenario);
    s.shut_down();
    out.failures = s.failures();
    out.passed = s.expectations_passed();
    out.total = s.expectations_total();
    return out;
}

struct RunCase {
    const char *name;
    std::string source;
    std::string instead;  // empty: every expectation holds; else a part of the one failure
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class Statements : public testing::TestWithParam<RunCase> {};

TEST_P(Statements, HoldOrFailAsTheyShould) {
    const RunCase &c = GetParam();
    const RunResult r = run(c.source);
    if (c.instead.empty()) {
        EXPECT_TRUE(r.failures.empty())
            << r.failures[0].statement << ": " << r.failures[0].instead << "\n"
            << r.timeline;
        EXPECT_GT(r.total, 0u);
        EXPECT_EQ(r.passed, r.total);
    } else {
        ASSERT_EQ(r.failures.size(), 1u) << r.timeline;
        EXPECT_THAT(r.failures[0].instead, HasSubstr(c.instead)) << r.timeline;
    }
}

const std::string kReader = "process events\nevents open\nevents read loop\n";

INSTANTIATE_TEST_SUITE_P(
    Counts, Statements,
    testing::Values(
        RunCase{"ReadsACount", kReader + "type 123 gap 50ms\nexpect events reads 3 within 1s\n",
                ""},
        RunCase{"ReadsTooFew", kReader + "type 12 gap 50ms\nexpect events reads 3 within 1s\n",
                "events read 2 of 3"},
        RunCase{"LogCount",
                "process app\napp open\nafter 10ms app write \"!\"\n"
                "expect log \"Intercom Call\" count 1 within 1s\n",
                ""},
        RunCase{"LogCountTooMany",
                "process app\napp open\nexpect log \"Intercom Call\" count 1 within 2s\n"
                "after 10ms app write \"!\"\nafter 500ms app write \"!\"\n",
                "the log had 2 such lines, the last at 0.510000s"},
        RunCase{"LogCountNone", "expect log \"Intercom Call\" count 0 within 100ms\n", ""}),
    [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Statements,
    testing::Values(
        // The lines above the first load run on the board alone.
        RunCase{"BeforeTheLoad",
                "process app\napp open\nexpect app returns ENOENT\nafter 1ms load\n"
                "after 10ms app open\nexpect app returns 3\n",
                ""},
        RunCase{"FailedChrdevStep", "fault load chrdev\nload returns EBUSY\n", ""},
        RunCase{"FailedThreadStep", "fault load thread\nload returns -12\n", ""},
        RunCase{"LoadAfterAFailedOne",
                "fault load chrdev EIO\nload returns EIO\nfault clear\nafter 1ms load\n"
                "after 10ms\n" +
                    kReader +
                    "after 10ms set tamper high\n"
                    "expect events reads \"T\" within 100ms\n",
                ""},
        RunCase{"LoadResultDiffers", "load returns EBUSY\n", "init_module returned 0"},
        RunCase{"UnloadWhileOpen", "process app\napp open\nafter 10ms unload\n",
                "the unload returned -16 (EBUSY)"},
        RunCase{"UnloadRefusedAsExpected",
                "process app\napp open\nafter 10ms unload returns EBUSY\napp close\n"
                "after 10ms unload\n",
                ""},
        RunCase{"UnloadTwice", "unload\nafter 1ms unload\n", "it is not loaded"}),
    [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });
const std::string kTwoReaders = "process a\nprocess b\na open\na read loop\nb open\nb read loop\n";

INSTANTIATE_TEST_SUITE_P(
    Observations, Statements,
    testing::Values(
        RunCase{"OneReaderGetsIt",
                kTwoReaders + "at 100ms press 5\nexpect one of a b reads \"5\" within 100ms\n", ""},
        RunCase{"NoReaderGetsIt", kTwoReaders + "expect one of a b reads \"5\" within 100ms\n",
                "none of them read it"},
        RunCase{"ThreadName", "expect thread \"Tarvolinex Key\"\n", ""},
        RunCase{"NoSuchThread", "expect thread \"kswapd\"\n",
                "the kernel threads are \"Tarvolinex Key\""},
        RunCase{"ExpanderRegister", "expect expander register config0 0x00\n", ""},
        RunCase{"ExpanderRegisterDiffers", "expect expander register 6 0xFF\n", "config0 held 0x0"},
        RunCase{"SocRegisterMasked", "expect register GPBCON 0x5 mask 0xF\n", ""},
        RunCase{"SocRegisterDiffers", "expect register GPBCON 0x0 mask 0x3\n", "GPBCON held 0x"},
        RunCase{"NoSuchRegister", "expect register GPZDAT 0\n", "no register named GPZDAT"},
        // The keypad's scan reads the expander's input port after a press.
        RunCase{"I2cTransferText",
                "expect no i2c containing \"S 40+\" for 50ms\n"
                "at 100ms press 5\nexpect i2c containing \"40+ 07+ Sr 41+\" within 50ms\n",
                ""},
        RunCase{"I2cCountWhileIdle", "after 10ms expect i2c count 1 within 50ms\n",
                "0 transfers began"},
        RunCase{"I2cTransferMissing", "at 100ms press 5\nexpect i2c \"S 40+ 07+ P\" within 50ms\n",
                "the bus carried \"S 40+ 07+ FF+ P\""}),
    [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Processes, Statements,
    testing::Values(
        RunCase{"ReadIntoUnmapped",
                "process a\na open\na read buffer unmapped\nat 100ms press 5\n"
                "expect a reads error EFAULT within 100ms\n",
                ""},
        RunCase{"ReadIntoReadOnly",
                "process a\na open\na read buffer readonly\nat 100ms press 5\n"
                "expect a reads error EFAULT within 100ms\n",
                ""},
        RunCase{
            "WriteFromKernelAddress",
            "process a\na open\na write \"E\" buffer kernel\nexpect a returns EFAULT within 10ms\n",
            ""},
        RunCase{"WriteFromUnmapped",
                "process a\na open\na write \"E\" buffer unmapped\nexpect a returns EFAULT within "
                "10ms\n",
                ""},
        RunCase{"WriteOnAReadOnlyFile",
                "process a\na open rdonly\na write \"E\"\nexpect a returns EBADF within 10ms\n",
                ""},
        RunCase{"ReadOnAWriteOnlyFile",
                "process a\na open wronly\na read\nexpect a reads error EBADF within 10ms\n", ""},
        // Sent between calls, a signal waits for the next call's sleep.
        RunCase{"SignalBetweenCalls",
                "process a\na open\nafter 10ms a signal SIGINT\nafter 10ms a read\n"
                "expect a reads error ERESTARTSYS within 10ms\n",
                ""}),
    [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

// The time of the first timeline line that ends with `what`.
Time time_of(const std::string &timeline, const std::string &what) {
    std::istringstream in(timeline);
    for (std::string l; std::getline(in, l);)
        if (l.size() > what.size() && l.compare(l.size() - what.size(), what.size(), what) == 0) {
            const std::size_t b = l.find_first_not_of(' ');
            return parse_time(l.substr(b, l.find(' ', b) - b) + "s").value_or(sim::kNever);
        }
    return sim::kNever;
}

TEST(After, AStatementFollowsTheHappeningItWaitsFor) {
    const RunResult r = run(kReader +
                            "after events reads \"1\" within 1s press 2\n"
                            "after events reads \"2\" within 2s release all\n"
                            "at 300ms press 1\nafter 100ms release 1\n");
    EXPECT_TRUE(r.failures.empty()) << r.timeline;
    const Time read1 = time_of(r.timeline, "events read \"1\""),
               down2 = time_of(r.timeline, "key 2 down"),
               read2 = time_of(r.timeline, "events read \"2\""),
               // "2" is read while "1" is still held: both come up.
        up2 = time_of(r.timeline, "keys 12 up");
    EXPECT_GT(down2, read1);
    EXPECT_LE(down2, read1 + milliseconds(1)) << r.timeline;
    EXPECT_GT(up2, read2);
    EXPECT_LE(up2, read2 + milliseconds(1)) << r.timeline;
}

TEST(After, WhatNeverHappensIsAFailureAndItsStatementNeverRuns) {
    const RunResult r = run(kReader + "after events reads \"1\" within 100ms press 2\n");
    ASSERT_EQ(r.failures.size(), 1u) << r.timeline;
    EXPECT_THAT(r.failures[0].instead, HasSubstr("events read nothing"));
    EXPECT_THAT(r.timeline, testing::Not(HasSubstr("key 2 down")));
}

INSTANTIATE_TEST_SUITE_P(
    After, LanguageError,
    testing::Values(
        ErrorCase{"NeedsAWindow", "process a\nafter a reads \"1\" press 2\n", 2, 19,
                  "'within TIME' after what must happen"},
        ErrorCase{"NeedsAStatement", "process a\nafter a reads \"1\" within 1s\n", 2, 28,
                  "the statement to carry out"},
        ErrorCase{"NotAnAbsence", "after no bell within 1s press 2\n", 1, 7, "not for its absence"},
        ErrorCase{"NotADeclaration", "after bell within 1s process b\n", 1, 22,
                  "a stimulus, a system call or an expectation"},
        ErrorCase{"ATimeStillNeedsItsUnit", "after 40 press 5\n", 1, 7, "with its unit"}),
    [](const testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

}  // namespace
