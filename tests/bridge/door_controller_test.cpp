// The example application, examples/app/door_controller, run unmodified
// against the bridge at real time: stimuli over the control channel, and
// what the board saw (the door relay, the Wiegand receiver on the output,
// the bell) checked there too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"

namespace bridge_test {
namespace {

class DoorController : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!b.skip.empty()) GTEST_SKIP() << b.skip;
        ASSERT_TRUE(b.ok()) << b.error;
        // As on the terminal, the application starts a while after the
        // module's load: in the first I/O ticks the timer outputs, which
        // "F" routes to the Wiegand lines, still glitch.
        ASSERT_EQ(b.say("run 100ms"), "ok\n");
        const std::string cmd = std::string("exec ") + DOOR_CONTROLLER_EXE + " --node " + b.node +
                                " --pin 1234 --card 12:3456 --open-ms 500 --pin-timeout-ms 1000"
                                " >" +
                                b.dir + "/app.txt 2>&1";
        app = fork();
        if (app == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_for(
            [&] { return slurp(b.dir + "/app.txt").find("ready") != std::string::npos; }, 5s))
            << slurp(b.dir + "/app.txt");
    }
    void TearDown() override {
        if (app > 0) {
            kill(app, SIGKILL);
            reap(app, 5s);
        }
    }
    Bridge b{"--reader"};
    pid_t app = -1;
};

TEST_F(DoorController, OpensForThePinAndTheCardOnlyAndRingsForACall) {
    // Keys are held 250 ms: an event stays in the slot only until the
    // keypad pass at the release, and the application, a host process on a
    // busy machine, must be back in its read by then.
    // The PIN opens the door for its opening time.
    EXPECT_EQ(b.say("type \"1234#\" hold 250ms gap 100ms"), "ok\n");
    EXPECT_EQ(b.say("expect pin OUT_R high within 3s"), "ok\n");
    EXPECT_EQ(b.say("expect pin OUT_R low within 2s"), "ok\n");
    // A wrong PIN, and a right one keyed with a pause longer than the timeout.
    EXPECT_EQ(b.say("type \"9999#\" hold 250ms gap 100ms"), "ok\n");
    EXPECT_EQ(b.say("expect no pin OUT_R high for 2.2s"), "ok\n");
    EXPECT_EQ(b.say("type \"12\" hold 250ms gap 100ms"), "ok\n");
    EXPECT_EQ(b.say("run 1.6s"), "ok\n");
    EXPECT_EQ(b.say("type \"34#\" hold 250ms gap 100ms"), "ok\n");
    EXPECT_EQ(b.say("expect no pin OUT_R high for 1.6s"), "ok\n");
    // A card on the list opens the door and goes to the door controller.
    EXPECT_EQ(b.say("card H10301 facility 12 number 3456"), "ok\n");
    EXPECT_EQ(b.say("expect pin OUT_R high within 500ms"), "ok\n");
    EXPECT_EQ(b.say("expect receiver card H10301 facility 12 number 3456 within 1s"), "ok\n");
    EXPECT_EQ(b.say("run 600ms"), "ok\n");
    // One that is not: no door, nothing forwarded.
    EXPECT_EQ(b.say("card H10301 facility 12 number 999"), "ok\n");
    EXPECT_EQ(b.say("expect no pin OUT_R high for 800ms"), "ok\n");
    EXPECT_EQ(b.say("expect no receiver for 1ms"), "ok\n");
    // An intercom call rings the bell.
    EXPECT_EQ(b.say("intercom id 1"), "ok\n");
    EXPECT_EQ(b.say("expect bell within 2s"), "ok\n");

    // SIGTERM: the application closes the door and its file, and ends.
    ASSERT_EQ(kill(app, SIGTERM), 0);
    const int st = reap(app, 5s);
    app = -1;
    ASSERT_GE(st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(b.dir + "/app.txt");
    EXPECT_EQ(b.quit(), 0) << b.timeline();
}

}  // namespace
}  // namespace bridge_test
