// Scenarios run on a terminal: what processes read, results, lines, the
// failure report, determinism, the shell. Producers of events that the board
// devices of this build cannot make yet are played by the test module's probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_module.h"
#include "kernel/kernel.h"
#include "terminal.h"
#include "runner.h"
#include "tz2sim/temp_dir.h"
#include "session.h"
#include "shell.h"
#include "time_text.h"
#include "wiegand_format.h"

namespace {

using namespace tz2sim;
using sim::microseconds;
using sim::milliseconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Outcome {
    std::vector<std::string> timeline;
    std::vector<Failure> failures;
    std::size_t passed = 0;
    std::string text() const {
        std::string s;
        for (auto &l : timeline) s += l + "\n";
        return s;
    }
};

// Runs scenario text on the probe module; `producers` plays events before the
// statements run (by scheduling them at their times).
Outcome run(const std::string &text, const std::function<void(Session &)> &producers = {},
            std::uint64_t seed = 1, Detail detail = Detail::Normal,
            std::vector<VcdSignal> *trace = nullptr) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    ParseResult r = parse_scenario("t.tz2", text, po);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.errors[0].text());
    Outcome o;
    SessionConfig cfg;
    cfg.seed = seed;
    cfg.detail = detail;
    cfg.file = "t.tz2";
    cfg.module_path = tz2test::test_module_path();
    cfg.sink = [&](const std::string &l) { o.timeline.push_back(l); };
    cfg.keep_all = trace != nullptr;  // trace() reads the records from power-on
    apply_board_options(r.scenario, cfg);
    Session s(cfg);
    EXPECT_TRUE(s.load());
    if (producers) producers(s);
    play(s, r.scenario);
    if (trace) *trace = s.trace();
    s.shut_down();
    o.failures = s.failures();
    o.passed = s.expectations_passed();
    return o;
}

// A producer of the module, in interrupt context at `at`.
void event_at(Session &s, sim::Time at, char c) {
    auto fn = reinterpret_cast<void (*)(unsigned char)>(s.terminal().symbol("probe_store_event"));
    ASSERT_NE(fn, nullptr);
    s.terminal().kernel().inject_interrupt(at, [fn, c] { fn(static_cast<unsigned char>(c)); });
}
void frame_at(Session &s, sim::Time at, const std::string &bits) {
    auto fn =
        reinterpret_cast<int (*)(const char *, int)>(s.terminal().symbol("probe_publish_frame"));
    ASSERT_NE(fn, nullptr);
    s.terminal().kernel().inject_interrupt(
        at, [fn, bits] { fn(bits.data(), static_cast<int>(bits.size())); });
}

const char *kReader =
    "process app\n"
    "app open\n"
    "app read loop\n";

TEST(Session, EventsAreReadInOrderAndEachExpectationTakesTheNext) {
    auto o = run(std::string(kReader) +
                     "expect app reads \"12\" within 50ms\n"
                     "expect app reads \"3\" within 50ms\n",
                 [](Session &s) {
                     event_at(s, milliseconds(10), '1');
                     event_at(s, milliseconds(20), '2');
                     event_at(s, milliseconds(30), '3');
                 });
    EXPECT_THAT(o.failures, IsEmpty());
    EXPECT_EQ(o.passed, 2u);
    EXPECT_THAT(o.timeline, Contains("   0.010000  app read \"1\""));
    EXPECT_THAT(o.timeline,
                Contains("   0.030000  ok: line 5: expect app reads \"3\" within 50ms"));
}

TEST(Session, AFailureSaysWhatWasExpectedWhatHappenedAndWhenAndTheRunGoesOn) {
    auto o = run(std::string(kReader) +
                     "at 100ms expect app reads \"5\" within 50ms\n"  // line 4: reads "6" instead
                     "after 100ms\n"
                     "expect app reads \"7\" within 20ms\n"  // line 6: nothing comes
                     "expect app returns 3\n",               // line 7: the last call is the loop
                 [](Session &s) { event_at(s, milliseconds(112), '6'); });
    ASSERT_EQ(o.failures.size(), 3u);
    EXPECT_EQ(o.failures[0].pos.line, 4);
    EXPECT_EQ(o.failures[0].expected, "app to read \"5\" within 50ms (by 0.150000s)");
    EXPECT_EQ(o.failures[0].instead, "app read \"6\" at 0.112000s");
    EXPECT_EQ(o.failures[0].when, milliseconds(112));
    // The last call is the read loop, still blocked: it has not returned.
    EXPECT_EQ(o.failures[1].pos.line, 7);
    EXPECT_THAT(o.failures[1].instead, HasSubstr("read loop 300 had not returned"));
    EXPECT_EQ(o.failures[2].pos.line, 6);
    EXPECT_EQ(o.failures[2].instead, "app read nothing");
    EXPECT_EQ(o.failures[2].when, milliseconds(220));
}

TEST(Session, ALateEventMissesItsDeadlineButIsThereForTheNextExpectation) {
    auto o = run(std::string(kReader) +
                     "expect app reads \"A\" within 50ms\n"
                     "after 100ms expect app reads \"A\"\n",
                 [](Session &s) { event_at(s, milliseconds(60), 'A'); });
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_EQ(o.failures[0].pos.line, 4);
    EXPECT_EQ(o.passed, 1u);
}

TEST(Session, FramesAreReadWholeAndDecoded) {
    Card good{CardFormat::H10301, "", 12, 3456, false};
    Card bad = good;
    bad.bad_parity = true;
    auto o = run(std::string(kReader) +
                     "expect app reads card H10301 facility 12 number 3456 within 50ms\n"
                     "expect app reads card H10301 facility 12 number 3456 within 100ms\n"
                     "expect app reads \"[+_+]\" within 200ms\n",
                 [&](Session &s) {
                     frame_at(s, milliseconds(10), good.encode());
                     frame_at(s, milliseconds(60), bad.encode());
                     frame_at(s, milliseconds(150), "+_+");
                 });
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_EQ(o.failures[0].pos.line, 5);
    EXPECT_THAT(o.failures[0].instead, HasSubstr("parity bad"));
    EXPECT_THAT(o.timeline, Contains("   0.010000  app read frame [" + good.encode() +
                                     "] (26 bits, H10301 facility 12 number 3456, parity good)"));
    EXPECT_THAT(o.text(), HasSubstr("26 bits, H10301 facility 12 number 3456, parity bad"));
}

// "f" takes both output lines low: that is no Wiegand signal, and what the
// receiver had seen of a frame by then is no frame.
TEST(Session, LinesDroppedTogetherAreNoReceiverFrame) {
    auto o = run("process app\n"
                 "app open\n"
                 "at 100ms app write \"F\"\n"
                 "at 200ms app write \"f\"\n"
                 "expect receiver frame \"_\" within 200ms\n");
    ASSERT_EQ(o.failures.size(), 1u) << o.text();
    EXPECT_EQ(o.failures[0].pos.line, 5);
    EXPECT_EQ(o.failures[0].instead, "the receiver got nothing");
    EXPECT_THAT(o.text(), ::testing::Not(HasSubstr("Wiegand receiver got")));
}

TEST(Session, AnotherUserCannotOpenTheNode) {
    auto o =
        run("process guest uid 1000\n"
            "guest open\n"
            "expect guest returns EACCES\n"
            "process root\n"
            "root open\n"
            "expect root returns 3\n"
            "root close\n"
            "expect root returns 0\n");
    EXPECT_THAT(o.failures, IsEmpty());
    EXPECT_EQ(o.passed, 3u);
    EXPECT_THAT(o.text(), HasSubstr("  guest open \"/dev/tzkeypad\" = -13 (EACCES)\n"));
}

TEST(Session, ASignalEndsABlockedReadWithERESTARTSYS) {
    auto o = run(std::string(kReader) +
                 "after 10ms app signal SIGINT\n"
                 "expect app reads error ERESTARTSYS within 1ms\n");
    EXPECT_THAT(o.failures, IsEmpty());
    EXPECT_THAT(o.timeline, Contains("   0.010000  app read failed: -512 (ERESTARTSYS)"));
}

TEST(Session, AWatchdogResetEndsTheCallsAndTheModuleLoadsAgain) {
    auto o = run(std::string(kReader) +
                 "process w\n"
                 "w open\n"
                 "w write \"&\"\n"
                 "expect app reads error EIO within 3100ms\n"
                 "at 3200ms w write \"R\"\n"
                 "at 3300ms expect w returns EIO\n"
                 "at 3400ms load\n"
                 "process fresh\n"
                 "at 3500ms fresh open\n"
                 "at 3600ms expect fresh returns 3\n");
    EXPECT_THAT(o.failures, IsEmpty()) << o.text();
    EXPECT_EQ(o.passed, 3u);
    EXPECT_THAT(o.text(), HasSubstr("BOARD RESET: watchdog expired"));
}

TEST(Session, NothingMayHappenWithinAWindow) {
    auto o = run(std::string(kReader) +
                     "expect no app reads for 30ms\n"
                     "after 40ms expect no app reads \"x\" for 30ms\n",
                 [](Session &s) {
                     event_at(s, milliseconds(10), 'x');
                     event_at(s, milliseconds(50), 'y');
                 });
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_EQ(o.failures[0].pos.line, 4);
    EXPECT_EQ(o.failures[0].instead, "app read \"x\" at 0.010000s");
    EXPECT_EQ(o.failures[0].when, milliseconds(10));
}

TEST(Session, LinesLevelsAndPulses) {
    auto o =
        run("board reader\n"
            "at 100ms set hook low\n"
            "expect pin HOOK low\n"
            "expect pin hook stays low for 10ms\n"
            "at 105ms set hook high\n"  // breaks the "stays" above
            "expect pin GPF1 high within 1ms\n"
            "card bits 01 pulse 50us interval 2ms\n"
            "expect pulse low on XIN0 width 50us within 10ms\n"
            "expect pulse on XIN1 width 60us within 10ms\n"  // 50 us, not 60
            "expect no pulse on XIN1 for 1ms\n");            // the Data1 pulse comes at 2 ms
    ASSERT_EQ(o.failures.size(), 2u);
    EXPECT_EQ(o.failures[0].pos.line, 4);
    EXPECT_EQ(o.failures[0].instead, "HOOK (GPF1) was 1 at 0.105000s");
    EXPECT_EQ(o.failures[1].pos.line, 9);
    EXPECT_EQ(o.failures[1].instead,
              "no such pulse on XIN1 (GPG10); seen: low pulse of 50us at 0.107000s");
    EXPECT_EQ(o.passed, 4u);
    EXPECT_THAT(o.timeline, Contains("   0.105000  HOOK (GPF1) 1"));
    EXPECT_THAT(
        o.text(),
        HasSubstr(
            "Wiegand input lines carried [_+] (2 bits, no known format), 50us pulses every 2ms"));
}

TEST(Session, TheSameSeedGivesTheSameTimelineAndTrace) {
    const std::string text =
        "card H10301 facility 1 number 2 jitter 300us\n"
        "at 200ms card 37 facility 3 number 4 jitter 300us\n"
        "after 500ms\n";
    std::vector<VcdSignal> t1, t2, t3;
    auto a = run(text, {}, 7, Detail::Verbose, &t1);
    auto b = run(text, {}, 7, Detail::Verbose, &t2);
    auto c = run(text, {}, 8, Detail::Verbose, &t3);
    const auto dump = [](const std::vector<VcdSignal> &t) {
        std::ostringstream o;
        write_vcd(o, t, sim::seconds(1), "");
        return o.str();
    };
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(dump(t1), dump(t2));
    EXPECT_NE(a.text(), c.text());
    EXPECT_NE(dump(t1), dump(t3));
}

// ---- the command as CI runs it -------------------------------------------------------------

using tz2test::TempDir;

TEST(Runner, ExitStatusAndJUnitReport) {
    TempDir d;
    const std::string good = d.write("good.tz2", "set tamper high\nexpect pin TAMPER high\n");
    const std::string bad = d.write("bad.tz2",
                                    "at 100ms set tamper high\n"
                                    "expect pin TAMPER low within 1ms\n"
                                    "expect pin TAMPER low within 2ms\n");
    RunOptions o;
    o.junit = d.path + "/report.xml";
    o.detail = Detail::Quiet;
    std::ostringstream out, err;
    EXPECT_EQ(run_files({good}, o, out, err), 0);
    EXPECT_EQ(run_files({good, bad}, o, out, err), 1);
    const std::string s = out.str();
    // Both failures of bad.tz2 are reported, each with its line.
    EXPECT_THAT(s, HasSubstr(bad + ":2: FAILED: expect pin TAMPER low within 1ms\n"
                                   "    expected: line TAMPER low within 1ms (by 0.101000s)\n"
                                   "    instead:  TAMPER (GPF3) was 1 (last change at 0.100000s)"));
    EXPECT_THAT(s, HasSubstr(bad + ":3: FAILED"));
    EXPECT_THAT(s, HasSubstr("1 of 2 scenarios passed"));
    // A test case per expectation, in a test suite per file.
    const std::string xml = d.read("report.xml");
    EXPECT_THAT(xml, HasSubstr("<testsuites name=\"tz2sim\" tests=\"3\" failures=\"2\" errors=\"0\""));
    EXPECT_THAT(xml, HasSubstr("<testsuite name=\"" + good + "\" tests=\"1\" failures=\"0\""));
    EXPECT_THAT(xml, HasSubstr("<testcase name=\"" + good + ":2: expect pin TAMPER high\""));
    EXPECT_THAT(xml, AllOf(HasSubstr("<testcase name=\"" + bad + ":2: expect pin TAMPER low within 1ms\""),
                           HasSubstr("<failure message=\"expected line TAMPER low within 1ms")));
}

TEST(Runner, AMalformedFileIsAnErrorAndTheOthersStillRun) {
    TempDir d;
    const std::string good = d.write("good.tz2", "set tamper high\n");
    const std::string bad = d.write("bad.tz2", "set tamper high\n\nexpect pin TAMPER hihg\n");
    RunOptions o;
    o.junit = d.path + "/report.xml";
    std::ostringstream out, err;
    EXPECT_EQ(run_files({good, bad}, o, out, err), 2);
    EXPECT_THAT(out.str(), HasSubstr(good + ": passed"));
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("== " + bad)));
    EXPECT_THAT(err.str(),
                HasSubstr(bad + ":3:19: error: expected a level: 'low' or 'high', found 'hihg'"));
    EXPECT_THAT(d.read("report.xml"), HasSubstr("<error message=\"" + bad + ":3:19: error:"));
}

TEST(Runner, TheCommandLineGivesTheSameStatuses) {
    TempDir d;
    const std::string good = d.write("good.tz2", "set tamper high\nexpect pin TAMPER high\n");
    const std::string bad = d.write("bad.tz2", "set tamper high\nexpect pin TAMPER low\n");
    const std::string broken = d.write("broken.tz2", "at 1 set tamper high\n");
    const auto status = [](const std::string &args) {
        const int r =
            std::system((std::string(TZ2SIM_EXE) + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    };
    EXPECT_EQ(status("run " + good), 0);
    EXPECT_EQ(status("run --quiet " + bad), 1);
    EXPECT_EQ(status("run " + broken), 2);
    EXPECT_EQ(status("check " + broken), 2);
    EXPECT_EQ(status("run --seed nope " + good), 2);
    EXPECT_EQ(status("frobnicate"), 2);
}

// ---- the shell ----------------------------------------------------------------------------

// What the shell prints for `lines` on the probe module, and its exit status.
std::pair<int, std::string> shell_session(const std::string &lines) {
    std::istringstream in(lines);
    std::ostringstream out;
    ShellOptions o;
    o.prompt = false;
    o.module_path = tz2test::test_module_path();
    const int status = run_shell(in, out, o);
    return {status, out.str()};
}

TEST(Shell, StatementsTakeEffectAtOnceAndRunAdvancesTime) {
    const auto [status, s] = shell_session(
        "process app\n"
        "app open\n"
        "at 10ms set hook low\n"
        "at 40ms set hook high\n"
        "run 10ms\n"
        "expect pin hook high within 50ms\n"
        "run 40ms\n"
        "status\n"
        "set hook lo\n"
        "run soon\n");
    EXPECT_EQ(status, 0);
    // Load, then the open at once; the timed statements wait for `run`.
    EXPECT_THAT(s, HasSubstr("  module loaded: init_module returned 0\n"));
    EXPECT_THAT(s, HasSubstr("  (at 0.010000s)\n"));
    EXPECT_THAT(s, HasSubstr("  (at 0.040000s)\n"));
    EXPECT_THAT(s, HasSubstr("   0.010000  set hook low\n"));
    EXPECT_THAT(s, ::testing::ContainsRegex("   0.0400[0-9][0-9]  set hook high\n"));
    EXPECT_THAT(s, ::testing::ContainsRegex(
                       "   0.0400[0-9][0-9]  ok: line 6: expect pin hook high within 50ms\n"));
    EXPECT_THAT(s, HasSubstr("inputs: HOOK (GPF1)=1"));
    EXPECT_THAT(s, HasSubstr("process app (uid 0): idle, fd 3, nothing read\n"));
    EXPECT_THAT(s, HasSubstr("<shell>:9:10: error: expected a level"));
    EXPECT_THAT(s, HasSubstr("<shell>:10:5: error: expected a time after 'run'"));
}

// A read that came before an expectation was typed is not what it waits for:
// at the prompt, an expectation looks from its own time on.
TEST(Shell, ExpectationsLookFromTheirOwnTimeOn) {
    const auto [status, s] = shell_session(
        "process app\n"
        "app open\n"
        "app read loop\n"
        "press 5\n"
        "run 200ms\n"
        "release 5\n"
        "run 200ms\n"
        "expect app reads \"5\" within 100ms\n"
        "run 200ms\n"
        "expect app reads \"7\" within 100ms\n"
        "press 7\n"
        "run 200ms\n");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(s, HasSubstr("    instead:  app read nothing"));
    EXPECT_THAT(s, HasSubstr("ok: line 10: expect app reads \"7\" within 100ms"));
}

TEST(Shell, PacingFollowsTheWallClock) {
    EXPECT_EQ(parse_pace("real"), 1);
    EXPECT_EQ(parse_pace("10x"), 10);
    EXPECT_EQ(parse_pace("off"), 0);
    EXPECT_LT(parse_pace("fast"), 0);
    std::istringstream in("run 100ms\n");
    std::ostringstream out;
    ShellOptions o;
    o.prompt = false;
    o.pace = 1;
    o.module_path = tz2test::test_module_path();
    const auto t0 = std::chrono::steady_clock::now();
    run_shell(in, out, o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(wall, 0.1);
}

}  // namespace

// The panel's analyser asks for the trace from a moment on, every few tens
// of milliseconds: that must be the whole trace cut there, whether the cut
// falls inside an I2C transfer or between two.
TEST(Session, TheRecentTraceIsTheWholeTraceCutWhereItIsAsked) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    ParseResult r = parse_scenario("t.tz2", "type \"12K58\" hold 80ms gap 60ms\nafter 300ms\n", po);
    ASSERT_TRUE(r.ok());
    SessionConfig cfg;
    cfg.file = "t.tz2";
    cfg.module_path = tz2test::test_module_path();
    cfg.sink = [](const std::string &) {};
    cfg.keep_all = true;
    Session s(cfg);
    ASSERT_TRUE(s.load());
    play(s, r.scenario);
    const std::vector<VcdSignal> whole = s.trace();
    const auto &rec = s.terminal().i2c_record().entries();
    ASSERT_GT(rec.size(), 10u);
    const sim::I2cRecord &mid = rec[rec.size() / 2];
    // And it is drawn from the transfers near the cut, not from all kept.
    EXPECT_LT(s.devices().i2c_transfers(rec.back().start).size() * 10,
              s.devices().i2c_transfers(0).size());
    for (const sim::Time from : {sim::Time{0}, (mid.start + mid.end) / 2, mid.end + 1,
                                 rec.back().end + milliseconds(50)}) {
        const std::vector<VcdSignal> part = s.recent_trace(from);
        ASSERT_EQ(part.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            const auto &all = whole[i].changes;
            auto cut = std::upper_bound(all.begin(), all.end(), from,
                                        [](sim::Time v, const sim::LevelChange &c) { return v < c.time; });
            const int level_then = cut == all.begin() ? 1 : std::prev(cut)->level;
            const auto &got = part[i].changes;
            auto got_cut = std::upper_bound(got.begin(), got.end(), from,
                                            [](sim::Time v, const sim::LevelChange &c) { return v < c.time; });
            ASSERT_NE(got_cut, got.begin()) << whole[i].name << " from " << from;
            EXPECT_EQ(std::prev(got_cut)->level, level_then) << whole[i].name << " from " << from;
            const std::vector<sim::LevelChange> after_all(cut, all.end()), after_got(got_cut, got.end());
            ASSERT_EQ(after_got.size(), after_all.size()) << whole[i].name << " from " << from;
            for (std::size_t k = 0; k < after_all.size(); ++k) {
                EXPECT_EQ(after_got[k].time, after_all[k].time) << whole[i].name;
                EXPECT_EQ(after_got[k].level, after_all[k].level) << whole[i].name;
            }
        }
    }
}

namespace {

// A window far longer than the look-back keeps the records only as far back
// as the look-back, and is still decided from them.
TEST(LongWindow, HoldsTheRecordsOnlyAsFarBackAsTheLookBack) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult r = parse_scenario(
        "t.tz2", "expect pin TAMPER high within 3000000s\nat 100s set tamper high\n", po);
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    SessionConfig cfg;
    cfg.max_look_back = sim::seconds(5);
    Session s(cfg);
    ASSERT_TRUE(s.load());
    s.execute(r.scenario.statements[0]);
    s.advance_to(sim::seconds(60));
    const auto &i2c = s.terminal().i2c_record();
    ASSERT_FALSE(i2c.empty());  // the keypad's passes use the bus all the time
    EXPECT_GE(i2c.entries().front().start, sim::seconds(60) - 2 * sim::seconds(5) - sim::seconds(1));
    s.advance_to(sim::seconds(100));
    s.execute(r.scenario.statements[1]);
    s.finish();
    EXPECT_TRUE(s.failures().empty()) << s.failures()[0].instead;
    EXPECT_EQ(s.expectations_passed(), 1u);
}

TEST(Bounds, ALongTypeAndAnEndlessWindowAreRefusedWithTheirLimit) {
    const auto first_error = [](const std::string &text) {
        const ParseResult r = parse_scenario("t.tz2", text);
        return r.ok() ? std::string() : r.errors[0].text();
    };
    EXPECT_EQ(first_error("type \"" + std::string(100001, '1') + "\"\n"),
              "t.tz2:1:6: error: 'type' takes at most 100000 keys, found 100001 (split it, or use "
              "'repeat')");
    EXPECT_EQ(first_error("type \"" + std::string(100000, '1') + "\"\n"), "");
    EXPECT_EQ(first_error("expect log \"x\" within 3600001s\n"),
              "t.tz2:1:23: error: an expectation waits at most 3600000s (1000 hours), found "
              "3600001s");
    EXPECT_EQ(first_error("expect log \"x\" within 3600000s\n"), "");
}

}  // namespace

namespace {

// A `type` at the end of a scenario is typed to its last key.
TEST(Type, AtTheEndIsTypedToItsLastKey) {
    const Outcome o = run("type \"123\"\n");
    ASSERT_FALSE(o.timeline.empty());
    EXPECT_THAT(o.timeline, testing::Contains(testing::HasSubstr("key 3 up")));
}

}  // namespace
