// The `program` statement: host programs run unmodified inside a scenario,
// their node calls, clocks, sleeps, timers and signals in simulated time.
// tz2sim runs as a command, as a user runs it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;  // stdout and stderr
};

Outcome run(const std::string &args, const std::string &env = "") {
    const std::string cmd = env + " " TZ2SIM_EXE " " + args + " 2>&1";
    Outcome r;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
#if !TZ2_HAVE_PRELOAD
        GTEST_SKIP() << "this build has no preload library (a cross or fuzz build): programs "
                        "cannot run in a scenario";
#endif
        dir = fs::temp_directory_path() /
              ("tz2-program-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    // Writes a scenario (@PROBE@ stands for the probe's path) and runs it.
    Outcome scenario(const std::string &text, const std::string &options = "",
                 const std::string &env = "") {
        std::string s = text;
        for (std::size_t at; (at = s.find("@PROBE@")) != std::string::npos;)
            s.replace(at, 7, PROBE_EXE);
        std::ofstream(dir / "s.tz2") << s;
        return run("run " + options + " " + (dir / "s.tz2").string(), env);
    }
    fs::path dir;
};

// The example application: its PIN, card and bell, the relay, the LEDs and
// the Wiegand output, each an expectation of the scenario, read back from
// the JUnit report.
TEST_F(Program, DoorControllerRunsInItsScenarioWithJUnit) {
    const Outcome r = run("run --junit " + (dir / "door.xml").string() + " " DOOR_SCENARIO,
                      "PATH=" DOOR_CONTROLLER_DIR ":$PATH");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("passed, 16 of 16 expectations held"), std::string::npos) << r.out;
    const std::string xml = slurp(dir / "door.xml");
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("expect receiver card H10301 facility 12 number 3456 within 600ms"),
              std::string::npos);
    EXPECT_NE(xml.find("expect door exits 0 within 100ms"), std::string::npos);
    // Its output is in the timeline, in the report's system-out.
    EXPECT_NE(xml.find("door stdout: door_controller: card 12:3456, door open"), std::string::npos)
        << xml;
}

// Every family the library takes over, in one program, at the times they
// must have in simulated time.
TEST_F(Program, EveryInterceptedFamilyRunsInSimulatedTime) {
    const Outcome r = scenario(
        "program probe \"@PROBE@\" families\n"
        "at 5s press 5\n"
        "expect probe exits 3 within 10s\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = {
        // The program starts at the load's end, 4.987 ms; 10 ms of clock
        // reads at 1 us each, and a microsecond for each read after them.
        "   0.014989  probe stdout: 14989 clock loop 9999 reads",
        // CLOCK_REALTIME is 2027-01-01 plus the time since power-on.
        "probe stdout: 14992 realtime 1798761600 time 1798761600",
        "   0.114993  probe stdout: 114993 nanosleep 100ms",
        "   0.164994  probe stdout: 164994 usleep 50ms",
        "   1.164995  probe stdout: 1164995 sleep 1s",
        "   2.164997  probe stdout: 2164997 clock_nanosleep to +1s",
        // The 50 ms interval timer ends the 1 s sleep, with 950 ms left.
        "   2.214998  probe stdout: 2214998 nanosleep 1s = -1 Interrupted system call, 950 ms left",
        "getitimer interval 50000 us",
        "   2.314998  probe stdout: 2314998 alarms 3",
        "   2.514999  probe stdout: 2514999 timer signal 1",
        "   2.815000  probe stdout: 2815000 poll nothing 300ms = 0",
        "   2.915001  probe stdout: 2915001 select on a pipe 100ms = 0",
        "   3.015002  probe stdout: 3015002 pselect 100ms = 0",
        "   3.115003  probe stdout: 3115003 ppoll 100ms = 0",
        "   3.115004  probe stdout: 3115004 poll a ready pipe = 1",
        "probe (uid 0) open /dev/tzkeypad = 3",
        "open node ok, flags 2",
        // The node has no poll: ready for reading and writing.
        "poll node = 1 revents 5",
        "probe ioctl 35314 arg 655360040 = 0",
        // The thread's read waits in the module from 3.115007 on; the write
        // goes through 10 ms later.
        "   3.125008  probe write \"R\" = 1",
        "write while the thread reads = 1",
        "   5.000000  key 5 down",
        "   5.028298  probe read \"5\"",
        "thread read 1 5",
        // Made non-blocking after the open, a read ends with EAGAIN when the
        // module gives its wait up (at its next look, 12 ms on).
        "   5.040006  probe stdout: 5040006 non-blocking read = -1 Resource temporarily "
        "unavailable, flags 4002",
        // alarm(1) ends the next read with EINTR.
        "   6.040007  probe stdout: 6040007 read = -1 Interrupted system call, alarms 1",
        "probe close = 0",
        "   6.040008  probe exited: exit status 3",
    };

    std::size_t at = 0;
    for (const std::string &l : lines) {
        const std::size_t f = r.out.find(l, at);
        ASSERT_NE(f, std::string::npos) << "missing in order: " << l << "\n" << r.out;
        at = f;
    }
    // The write went through while the thread's read waited: before the key.
    const std::size_t write = r.out.find("write while the thread reads");
    const std::size_t key = r.out.find("key 5 down");
    EXPECT_LT(write, key) << r.out;
}

struct Ending {
    const char *name;
    const char *args;
    const char *expect;  // the expectation on its end
    const char *timeline;
};

class Endings : public Program, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, AreReportedAndExpected) {
    const Ending &e = GetParam();
    const Outcome r = scenario(std::string("program probe \"@PROBE@\" ") + e.args + "\n" + e.expect +
                           "\nat 3s\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(e.timeline), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Program, Endings,
    ::testing::Values(
        Ending{"ExitZero", "exit 0", "expect probe exits 0 within 1s", "probe exited: exit status 0"},
        Ending{"ExitSeven", "exit 7", "expect probe exits 7 within 1s", "probe exited: exit status 7"},
        // The node is root's, mode 0600: the program's uid in the terminal counts.
        Ending{"AnotherUidIsRefusedTheNode", "open uid 1000", "expect probe exits 13 within 1s",
               "probe (uid 1000) open /dev/tzkeypad = -13 (EACCES)"},
        Ending{"RootOpensTheNode", "open", "expect probe exits 0 within 1s",
               "probe (uid 0) open /dev/tzkeypad = 3"},
        Ending{"KilledByItsAlarm", "alarm", "expect probe exits signal SIGALRM within 3s",
               "probe exited: killed by SIGALRM"},
        Ending{"SignalledByTheScenario", "forever", "at 1s probe signal SIGTERM\nexpect probe exits signal TERM within 1ms",
               "probe exited: killed by SIGTERM"},
        Ending{"StillRunningAtTheEnd", "forever", "expect no probe exits for 2s",
               "probe still running at the end of the scenario: SIGTERM"},
        Ending{"IgnoringSigtermAtTheEnd", "forever ignore", "expect no probe exits for 2s",
               "probe did not end within 1s of SIGTERM: SIGKILL"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Program, ExitStatusThatDiffersFailsTheExpectation) {
    const Outcome r = scenario("program probe \"@PROBE@\" exit 7\nexpect probe exits 0 within 1s\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("instead:  probe ended: exit status 7"), std::string::npos) << r.out;
}

TEST_F(Program, EnvironmentAndWorkingDirectoryComeFromTheScenario) {
    fs::create_directories(dir / "sub");
    const Outcome r = scenario(
        "program probe \"@PROBE@\" \"env\" env \"PROBE_X=1\" env \"PROBE=seen\" dir \"sub\"\n"
        "expect probe exits 0 within 1s\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("probe stdout: seen " + (dir / "sub").string()), std::string::npos)
        << r.out;
}

TEST_F(Program, MissingOrBadProgramFailsAtItsStart) {
    fs::create_directories(dir / "adir");
    const Outcome missing = scenario("program x \"no/such/program\"\n");
    EXPECT_EQ(missing.status, 1) << missing.out;
    EXPECT_NE(missing.out.find("program x: cannot start \"no/such/program\""), std::string::npos)
        << missing.out;
    EXPECT_NE(missing.out.find("No such file or directory"), std::string::npos) << missing.out;
    const Outcome directory = scenario("program x \"./adir\"\n");
    EXPECT_EQ(directory.status, 1) << directory.out;
    EXPECT_NE(directory.out.find("Permission denied"), std::string::npos) << directory.out;
}

TEST_F(Program, ParseErrorsNameWhatIsWrong) {
    const Outcome r = scenario(
        "program\n"
        "program p\n"
        "program p \"x\"\n"
        "p read\n"
        "expect q exits 0 within 1s\n"
        "program press \"x\"\n");
    EXPECT_EQ(r.status, 2) << r.out;
    for (const char *e :
         {"s.tz2:1:8: error: expected a program name", "s.tz2:2:10: error: expected the program's path",
          "s.tz2:4:3: error: expected 'signal SIG' after a program's name",
          "s.tz2:6:9: error: 'press' is a word of the language"})
        EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
}

// A program in a host call that never returns stops the run with its name
// and the call, within the wall-clock bound.
TEST_F(Program, ProgramStuckOutsideTheTerminalIsNamedWithItsCall) {
    const Outcome r = scenario("program stuck \"@PROBE@\" stuck\nat 1s\n", "", "TZ2SIM_STALL=1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("program stuck: thread 1 has been in "),
              std::string::npos)
        << r.out;
#if defined(__x86_64__)
    EXPECT_NE(r.out.find("the host's read (system call 0, not one of the virtual terminal) for 1s "
                         "of wall-clock time"),
              std::string::npos)
        << r.out;
#endif
    EXPECT_NE(r.out.find("stuck exited: killed by SIGKILL"), std::string::npos) << r.out;
}

// The same scenario and seed give the same timeline, byte for byte, also
// with the machine busy.
TEST_F(Program, TimelineIsTheSameRunAfterRunAndUnderLoad) {
    // The door controller, and two probes at once (their output, calls and
    // ends in one timeline).
    std::string two =
        "program p1 \"@PROBE@\" families\n"
        "program p2 \"@PROBE@\" families\n"
        "at 5s press 5\nat 5.2s release 5\nat 5.5s press 6\n"
        // The first reader of the node gets each key: p2's reader thread
        // started after p1's, and p1's never gets one.
        "expect p2 exits 3 within 10s\nexpect no p1 exits for 10s\n";
    for (std::size_t at; (at = two.find("@PROBE@")) != std::string::npos;)
        two.replace(at, 7, PROBE_EXE);
    std::ofstream(dir / "two.tz2") << two;
    const std::string runs =
        "run --seed 3 " DOOR_SCENARIO " " + (dir / "two.tz2").string();
    const std::string path = "PATH=" DOOR_CONTROLLER_DIR ":$PATH";
    const Outcome first = run(runs, path);
    ASSERT_EQ(first.status, 0) << first.out;
    const Outcome second = run(runs, path);
    std::vector<pid_t> busy;
    for (int i = 0; i < 3; ++i) {
        const pid_t p = ::fork();
        if (p == 0) {
            for (;;) asm volatile("" ::: "memory");
        }
        busy.push_back(p);
    }
    const Outcome loaded = run(runs, path);
    for (pid_t p : busy) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.out, loaded.out);
}

}  // namespace
