// `tz2sim shell --record`: the session's statements kept with their times, in
// the order they were carried out, so `tz2sim run` plays the same timeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "recording.h"

namespace {

using ::testing::HasSubstr;
using tz2test::run_command;
using tz2test::TempDir;

// The timeline's lines ("   1.234567  ..."), without the run's header and result.
std::vector<std::string> timeline_of(const std::string &output) {
    std::vector<std::string> v;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        long long s = 0, us = 0;
        if (std::sscanf(l.c_str(), " %lld.%6lld  ", &s, &us) == 2 && l.size() > 13 &&
            l.compare(13, 7, "FAILED ") != 0 && l.compare(13, 9, "ok: line ") != 0)
            v.push_back(l);
    }
    return v;
}

TEST(ShellRecording, ASessionReplaysToTheSameTimeline) {
    TempDir d;
    const std::string file = d.path + "/s.tz2";
    // A statement kept for later (the release) comes due after one typed
    // since (the hook): the file has them in the order they happened. The
    // expectation is the session's and stays a comment.
    const std::string lines =
        "process app\\napp open\\napp read loop\\npress 5\\n"
        "expect app reads 2 within 100ms\\nrun 100ms\\nafter 50ms release 5\\n"
        "set hook low\\nrun 1s\\ncard H10301 facility 12 number 3456\\nbounce on\\n"
        "type 12\\nrun 500ms\\nstatus\\nquit\\n";
    const auto live = run_command("printf '" + lines + "' | " + TZ2SIM_EXE +
                                  " shell --no-prompt --reader --seed 7 --record " + file);
    ASSERT_EQ(live.status, 0) << live.output;
    const std::string recorded = d.read("s.tz2");
    EXPECT_THAT(recorded, HasSubstr("board reader\n"));
    EXPECT_THAT(recorded, HasSubstr("tz2sim run --seed 7 "));
    EXPECT_THAT(recorded, HasSubstr("\n# at 0.004"));  // the expectation
    EXPECT_LT(recorded.find("set hook low"), recorded.find("release 5")) << recorded;
    EXPECT_EQ(recorded.find("status"), std::string::npos) << recorded;
    const auto replay = run_command(std::string(TZ2SIM_EXE) + " run --seed 7 " + file + " 2>&1");
    EXPECT_EQ(replay.status, 0) << replay.output;
    ASSERT_GT(timeline_of(live.output).size(), 10u) << live.output;
    EXPECT_EQ(timeline_of(live.output), timeline_of(replay.output)) << recorded << "\n"
                                                                    << live.output << "\n"
                                                                    << replay.output;
    EXPECT_THAT(replay.output, HasSubstr("key 2 up"));
}

TEST(ShellRecording, AnUnloadAndALoadTypedInTheSessionReplay) {
    TempDir d;
    const std::string file = d.path + "/l.tz2";
    const std::string input =
        d.write("in.txt", "run 50ms\nunload\nrun 50ms\nload\nrun 50ms\npress 5\nrun 50ms\nquit\n");
    const auto live = run_command(std::string(TZ2SIM_EXE) + " shell --no-prompt --record " +
                                  file + " <" + input);
    ASSERT_EQ(live.status, 0) << live.output;
    const auto replay = run_command(std::string(TZ2SIM_EXE) + " run " + file + " 2>&1");
    EXPECT_EQ(replay.status, 0) << replay.output;
    EXPECT_EQ(timeline_of(live.output), timeline_of(replay.output))
        << d.read("l.tz2") << "\n" << live.output << "\n" << replay.output;
    EXPECT_THAT(replay.output, HasSubstr("module unloaded"));
}

TEST(ShellRecording, AFileThatCannotBeMadeIsAnErrorBeforeAnythingRuns) {
    const auto r = run_command(std::string("printf 'quit\\n' | ") + TZ2SIM_EXE +
                               " shell --no-prompt --record /nonexistent/x.tz2 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, HasSubstr("--record: /nonexistent/x.tz2:"));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("power on")));
}

TEST(ShellRecording, AWriteThatFailsEndsTheFileOnAWholeStatementAndFailsTheSession) {
    TempDir d;
    std::string lines = "process app\napp open\n";
    for (int i = 0; i < 100; ++i)
        lines += "app write \"abcdefghijklmnopqrstuvwxyz" + std::to_string(i) + "\"\n";
    const std::string input = d.write("input.txt", lines + "quit\n");
    // The file size limit cuts a statement in the middle (SIGXFSZ ignored:
    // the write fails with EFBIG instead).
    const auto r = run_command("sh -c 'trap \"\" XFSZ; ulimit -f 2; exec " +
                               std::string(TZ2SIM_EXE) + " shell --no-prompt --record " + d.path +
                               "/cut.tz2' <" + input + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("the recording ends at the statement before"));
    const std::string cut = d.read("cut.tz2");
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.back(), '\n');
    EXPECT_LT(cut.size(), 2048u);
    const auto check = run_command(std::string(TZ2SIM_EXE) + " check " + d.path + "/cut.tz2 2>&1");
    EXPECT_EQ(check.status, 0) << check.output << cut;
}

struct Untimed {
    const char *text, *statement;
};
class WithoutTime : public ::testing::TestWithParam<Untimed> {};

TEST_P(WithoutTime, KeepsTheStatementAndDropsItsOwnTime) {
    EXPECT_EQ(tz2sim::statement_without_time(GetParam().text), GetParam().statement);
}

INSTANTIATE_TEST_SUITE_P(
    Recording, WithoutTime,
    ::testing::Values(Untimed{"press 5", "press 5"}, Untimed{"at 2.5s press 5", "press 5"},
                      Untimed{"AFTER 40MS  set hook low", "set hook low"},
                      // A wait for a happening is a statement of its own.
                      Untimed{"after events reads \"1\" within 1s press 2",
                              "after events reads \"1\" within 1s press 2"},
                      Untimed{"at 1s after events reads \"1\" within 1s press 2",
                              "after events reads \"1\" within 1s press 2"}));

}  // namespace
