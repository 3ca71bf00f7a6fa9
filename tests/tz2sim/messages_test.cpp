// What tz2sim says when the input is wrong: each message names the thing
// that is wrong and why, and nothing is dropped silently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "command_line.h"
#include "scenario.h"
#include "session.h"

namespace {

using namespace tz2sim;
using testing::HasSubstr;

ParseResult parse(const std::string &text) {
    ParseOptions o;
    o.line_exists = board_line_exists;
    return parse_scenario("s.tz2", text, o);
}

struct ParseCase {
    const char *name;
    std::string source;
    std::string error;  // empty: the source parses
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class Messages : public testing::TestWithParam<ParseCase> {};

TEST_P(Messages, NameWhatIsWrong) {
    const ParseCase &c = GetParam();
    const ParseResult r = parse(c.source);
    if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.errors[0].text();
    } else {
        ASSERT_FALSE(r.ok()) << c.source;
        EXPECT_THAT(r.errors[0].text(), HasSubstr(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parse, Messages,
    testing::Values(
        // '#' right after a word would drop the key and what follows.
        ParseCase{"HashAfterKeys", "type 1234#\n", "s.tz2:1:10: error: '#' right after a word"},
        ParseCase{"HashAfterABlank", "type 1234 # the code\n", ""},
        ParseCase{"BadBitDigit", "card bits 0121\n", "found '2' in 0121"},
        ParseCase{"BadBitMark", "card bits +_x\n", "found 'x' in +_x"},
        // One case rule: what the language defines is matched without regard
        // to case; keys, names and strings are as written.
        ParseCase{"UnitsInAnyCase", "after 40MS press 5\nafter 2S press 6\nafter 5Us press 7\n",
                  ""},
        ParseCase{"ErrorNamesInAnyCase", "process a\nexpect a returns eacces\n", ""},
        ParseCase{"SignalNamesInAnyCase", "process a\na signal sigint\na signal Term\n", ""},
        ParseCase{"KeysAsWritten", "press k\n", "expected a key of the keypad"}),
    [](const testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

TEST(Messages, ACaseOfAUnitMeansTheSameTime) {
    const ParseResult r = parse("after 40MS press 5\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.scenario.statements[0].time, sim::milliseconds(40));
}

// ---- the command line -------------------------------------------------------------------

struct CommandCase {
    const char *name;
    std::string args;
    int status;
    std::string says;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CommandMessages : public testing::TestWithParam<CommandCase> {};

const std::string kExamples = std::string(TZ2_SOURCE_DIR) + "/examples/";

TEST_P(CommandMessages, ExitAndSay) {
    const CommandCase &c = GetParam();
    const tz2sim_test::Output out = tz2sim_test::run_tz2sim(c.args + " </dev/null");
    EXPECT_EQ(out.status, c.status) << out.text;
    EXPECT_THAT(out.text, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(
    Tz2sim, CommandMessages,
    testing::Values(
        CommandCase{"MissingModule", "run --module /nonexistent/m.o " + kExamples + "tamper.tz2", 2,
                    "cannot open module /nonexistent/m.o: No such file or directory"},
        CommandCase{"MissingScenario", "run /nonexistent/s.tz2", 2,
                    "/nonexistent/s.tz2: error: cannot read the file: No such file or directory"},
        CommandCase{"CheckMissingScenario", "check /nonexistent/s.tz2", 2,
                    "No such file or directory"},
        CommandCase{"NegativeSeed", "run --seed -1 " + kExamples + "tamper.tz2", 2,
                    "--seed needs a number from 0 to 18446744073709551615, found '-1'"},
        CommandCase{"SeedPastTheRange",
                    "run --seed 18446744073709551616 " + kExamples + "tamper.tz2", 2,
                    "from 0 to 18446744073709551615"},
        CommandCase{"LargestSeed",
                    "run --quiet --seed 18446744073709551615 " + kExamples + "tamper.tz2", 0,
                    "passed"},
        CommandCase{"CheckReadsTheReplay", "check " + kExamples + "replay.tz2", 0, ""}),
    [](const testing::TestParamInfo<CommandCase> &i) { return std::string(i.param.name); });

// check parses the captures a scenario replays, as run would.
TEST(CommandMessages, CheckFindsAMissingOrBrokenReplayFile) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tz2-messages-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "missing.tz2") << "replay \"gone.vcd\" D0=xin0\n";
    std::ofstream(dir / "broken.vcd") << "this is not a VCD\n";
    std::ofstream(dir / "broken.tz2") << "\nreplay \"broken.vcd\" D0=xin0\n";
    const auto missing = tz2sim_test::run_tz2sim("check " + (dir / "missing.tz2").string());
    const auto broken = tz2sim_test::run_tz2sim("check " + (dir / "broken.tz2").string());
    std::filesystem::remove_all(dir);
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.text, HasSubstr("missing.tz2:1:1: error: cannot replay"));
    EXPECT_THAT(missing.text, HasSubstr("gone.vcd"));
    EXPECT_EQ(broken.status, 2);
    EXPECT_THAT(broken.text, HasSubstr("broken.tz2:2:1: error: cannot replay"));
}

}  // namespace
