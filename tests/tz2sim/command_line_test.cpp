// tz2sim's command line: each subcommand takes its own options, says what
// they are with --help, and refuses an option that belongs elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "command_line.h"

namespace {

using testing::HasSubstr;
using tz2sim_test::run_tz2sim;

const std::string kScenario = std::string(TZ2_SOURCE_DIR) + "/examples/tamper.tz2";

struct CommandCase {
    const char *name;
    std::string args;  // "SCENARIO" stands for a scenario that passes
    int status;
    std::string says;
};

// Short test names: the case's name, not its bytes.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

std::string expand(std::string args) {
    const std::string mark = "SCENARIO";
    for (std::size_t at; (at = args.find(mark)) != std::string::npos;)
        args.replace(at, mark.size(), kScenario);
    return args;
}

class CommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, StatusAndMessage) {
    const CommandCase &c = GetParam();
    const tz2sim_test::Output out = run_tz2sim(expand(c.args) + " </dev/null");
    EXPECT_EQ(out.status, c.status) << out.text;
    EXPECT_THAT(out.text, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(
    Tz2sim, CommandLine,
    testing::Values(
        CommandCase{"Help", "--help", 0, "serve"}, CommandCase{"NoCommand", "", 2, "Subcommands:"},
        CommandCase{"RunHelp", "run --help", 0, "--junit FILE"},
        CommandCase{"ShellHelp", "shell --help", 0, "--pace real|Nx"},
        CommandCase{"ServeHelp", "serve --help", 0, "--mount DIR"},
        CommandCase{"OptionsAfterFiles", "run SCENARIO --quiet --seed 7", 0, "passed"},
        CommandCase{"ShortFlag", "run -q SCENARIO", 0, "passed"},
        CommandCase{"ShellFromAPipe", "shell --no-prompt --pace off", 0, "module loaded"},
        CommandCase{"PaceOnRun", "run --pace real SCENARIO", 2,
                    "tz2sim run: --pace does not apply to run (it is an option of shell)"},
        CommandCase{"JunitOnShell", "shell --junit r.xml", 2,
                    "--junit does not apply to shell (it is an option of run)"},
        CommandCase{"SeedOnCheck", "check --seed 3 SCENARIO", 2,
                    "--seed does not apply to check (it is an option of run, shell, serve)"},
        CommandCase{"OptionBeforeCommand", "--seed 3 run SCENARIO", 2,
                    "--seed belongs after a command: run, shell, serve"},
        CommandCase{"UnknownOption", "run --frob SCENARIO", 2, "tz2sim run: unknown option --frob"},
        CommandCase{"UnknownCommand", "frobnicate", 2, "unknown command 'frobnicate'"},
        CommandCase{"NoFiles", "run", 2, "FILE is required"},
        CommandCase{"MissingValue", "run SCENARIO --seed", 2, "--seed"},
        CommandCase{"BadPace", "shell --pace fast", 2, "--pace needs 'real'"},
        CommandCase{"QuietAndVerbose", "run -q -v SCENARIO", 2, "excludes"},
        CommandCase{"ServeArgument", "serve stray", 2, "stray"}),
    [](const testing::TestParamInfo<CommandCase> &i) { return std::string(i.param.name); });

TEST(CommandLine, VersionNamesTheModuleItLoads) {
    const tz2sim_test::Output out = run_tz2sim("--version");
    EXPECT_EQ(out.status, 0);
    EXPECT_THAT(out.text, testing::MatchesRegex("tz2sim [0-9]+\\.[0-9]+\nmodule: .+\n"));
}

}  // namespace
