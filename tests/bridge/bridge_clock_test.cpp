// The bridge's clock (pause, step, speed) and the board's reboot on demand,
// through the control channel as the panel uses them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"
#include "tz2/tz2_keypad.h"

namespace bridge_test {
namespace {

// The time in an "ok at 1.234567s" answer, in nanoseconds; -1 for another answer.
long long at_ns(const std::string &answer) {
    if (answer.rfind("ok at ", 0) != 0) return -1;
    return std::llround(std::stod(answer.substr(6)) * 1e9);
}

TEST(BridgeClock, PauseHoldsTimeAStepMovesItTenMillisecondsAndResumeGoesOn) {
    Bridge b;
    START_BRIDGE(b);
    const long long paused = at_ns(b.say("pause"));
    ASSERT_GT(paused, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(at_ns(b.say("pause")), paused) << "time went on while paused";
    EXPECT_EQ(at_ns(b.say("step")), paused + 10'000'000);
    EXPECT_EQ(at_ns(b.say("step")), paused + 20'000'000);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(at_ns(b.say("pause")), paused + 20'000'000) << "a step leaves the clock held";
    EXPECT_EQ(at_ns(b.say("resume")), paused + 20'000'000);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(at_ns(b.say("pause")), paused + 100'000'000);
    EXPECT_EQ(b.say("step 5s").rfind("error ", 0), 0u);
    EXPECT_EQ(b.quit(), 0);
}

TEST(BridgeClock, AsFastAsPossibleOnlyWhileNoProgramHasTheNodeOpen) {
    Bridge b;
    START_BRIDGE(b);
    {
        Reader app(b.node);
        ASSERT_TRUE(wait_for([&] { return b.timeline().find("open " TZ2_NODE_PATH " = 3") != std::string::npos || b.timeline().find("open /dev") != std::string::npos; }, 5s))
            << b.timeline();
        EXPECT_EQ(b.say("pace off").rfind("error a program has the node open", 0), 0u);
    }
    std::string answer;
    ASSERT_TRUE(wait_for([&] { return (answer = b.say("pace off")) == "ok\n"; }, 5s)) << answer;
    const auto wall0 = Clock::now();
    const long long t0 = at_ns(b.say("resume"));
    std::this_thread::sleep_for(500ms);
    const long long t1 = at_ns(b.say("pause"));
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    EXPECT_GT(static_cast<double>(t1 - t0) / 1e9, 2 * wall) << "not faster than real time";
    // A program that opens the node brings the clock back to real time.
    b.say("resume");
    Reader late(b.node);
    ASSERT_TRUE(wait_for(
        [&] { return b.timeline().find("the clock keeps to real time") != std::string::npos; },
        5s))
        << b.timeline();
    EXPECT_EQ(b.say("press 5"), "ok\n");
    EXPECT_EQ(late.next(), "5");
}

// What the simulation does does not depend on how its time was paced: the
// same statements at the same simulated times give the same levels on every
// line (the VCD), run as fast as possible or in steps of a paused clock.
TEST(BridgeClock, PacingAndStepsLeaveWhatHappensUnchanged) {
    constexpr long long kUntil = 1'000'000'000;
    // The dump's changes before kUntil (its steps are 100 ns).
    const auto changes_before = [](const std::string &vcd) {
        std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.size() > 1 && line[0] == '#' && std::stoll(line.substr(1)) * 100 >= kUntil)
                break;
            out += line + "\n";
        }
        return out;
    };
    std::vector<std::string> got;
    for (const bool steps : {false, true}) {
        const std::string path = ::testing::TempDir() + "/pacing-" + (steps ? "steps" : "fast") +
                                 "-" + std::to_string(getpid()) + ".vcd";
        {
            Bridge b("--vcd " + path);
            START_BRIDGE(b);
            ASSERT_EQ(b.say("pause").rfind("ok at ", 0), 0u);
            ASSERT_EQ(b.say("at 400ms press 5").rfind("ok at ", 0), 0u);
            ASSERT_EQ(b.say("at 460ms release 5").rfind("ok at ", 0), 0u);
            ASSERT_EQ(b.say("at 500ms card H10301 facility 1 number 2").rfind("ok at ", 0), 0u);
            if (steps) {
                while (at_ns(b.say("step")) < kUntil) {
                }
            } else {
                EXPECT_EQ(b.say("pace off"), "ok\n");
                ASSERT_TRUE(wait_for(
                    [&] {
                        b.say("resume");
                        std::this_thread::sleep_for(20ms);
                        return at_ns(b.say("pause")) > kUntil;
                    },
                    10s));
            }
            EXPECT_NE(b.timeline().find("key 5 down"), std::string::npos) << b.timeline();
            EXPECT_EQ(b.quit(), 0);
        }
        got.push_back(changes_before(slurp(path)));
        std::remove(path.c_str());
    }
    EXPECT_GT(got[0].size(), 1000u) << got[0];
    EXPECT_EQ(got[0], got[1]);
}

TEST(BridgeReboot, OnDemandTheBoardResetsAndTheModuleIsLoadedAgain) {
    Bridge b;
    START_BRIDGE(b);
    Reader blocked(b.node);
    EXPECT_EQ(blocked.next(200ms), "");  // waiting in the module
    const std::string answer = b.say("reboot", 10s);
    EXPECT_EQ(answer.rfind("ok at ", 0), 0u) << answer;
    EXPECT_EQ(blocked.next(5s), "EIO") << "a call of the earlier boot";
    Reader again(b.node);
    EXPECT_EQ(b.say("press 5"), "ok\n");
    EXPECT_EQ(again.next(), "5");
    const std::string tl = b.timeline();
    EXPECT_NE(tl.find("BOARD RESET"), std::string::npos) << tl;
    EXPECT_NE(tl.find("loading the module again"), std::string::npos) << tl;
    EXPECT_EQ(b.say("reboot now").rfind("error ", 0), 0u);
}

TEST(BridgeReboot, AfterAWatchdogResetItLoadsTheModuleTheNodeRefusedOpensFor) {
    Bridge b("--speed 10");
    START_BRIDGE(b);
    const int fd = open(b.node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "&", 1), 1);  // 3 s later (0.3 s here) the board resets
    ASSERT_TRUE(
        wait_for([&] { return b.timeline().find("BOARD RESET") != std::string::npos; }, 5s));
    close(fd);
    ASSERT_TRUE(wait_for(
        [&] {
            const int f = open(b.node.c_str(), O_RDWR);
            if (f >= 0) close(f);
            return f < 0 && errno == ENODEV;
        },
        5s));
    const std::string answer = b.say("reboot", 10s);
    EXPECT_EQ(answer.rfind("ok at ", 0), 0u) << answer;
    Reader again(b.node);
    EXPECT_EQ(b.say("press 5"), "ok\n");
    EXPECT_EQ(again.next(), "5");
}

}  // namespace
}  // namespace bridge_test
