// What tz2sim run leaves for CI and for people: the JUnit report as a JUnit
// reader sees it, well-formed whatever bytes a run carries; a trace per file
// that never overwrites another's; the GTKWave save file beside each trace;
// outputs that cannot be written refused before anything runs; a failure
// printed once under --quiet; the load's opening as one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include "gtkwave.h"
#include "junit.h"
#include "output_files.h"
#include "runner.h"
#include "session.h"
#include "tz2sim/temp_dir.h"
#include "waveform_svg.h"
#include "vcd.h"

namespace {

using namespace tz2sim;
using tz2test::run_command;
using tz2test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTz2sim = TZ2SIM_EXE;

// ---- XML text -----------------------------------------------------------------------------

struct XmlCase {
    const char *name;
    std::string in;
    bool attribute;
    std::string out;
};

class XmlText : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlText, EscapesMarkupAndWritesOtherBytesAsHex) {
    EXPECT_EQ(xml_text(GetParam().in, GetParam().attribute), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, XmlText,
    ::testing::Values(
        XmlCase{"Markup", "a<b>&\"c\"", false, "a&lt;b&gt;&amp;&quot;c&quot;"},
        XmlCase{"LinesInText", "a\nb\tc\r", false, "a\nb\tc&#13;"},
        XmlCase{"LinesInAnAttribute", "a\nb\tc", true, "a&#10;b&#9;c"},
        XmlCase{"ControlCharacters", std::string("a\x01\x1b\x7f", 4), false, "a\\x01\\x1B\\x7F"},
        XmlCase{"Utf8Kept", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94", false,
                "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94"},
        XmlCase{"StrayBytes", "\xff\xfe\x80", false, "\\xFF\\xFE\\x80"},
        XmlCase{"CutSequence", "\xe2\x82", false, "\\xE2\\x82"},
        XmlCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", false, "\\xC0\\xAF\\xE0\\x80\\xAF"},
        XmlCase{"Surrogate", "\xed\xa0\x80", false, "\\xED\\xA0\\x80"},
        XmlCase{"PastTheLastCharacter", "\xf4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
        XmlCase{"NotACharacter", "\xef\xbf\xbe", false, "\\xEF\\xBF\\xBE"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the report as CI reads it ----------------------------------------------------------------

// A JUnit reader's view of a report: the totals, then per suite its counts,
// then each test case that did not pass ("name: failure|error").
std::string junit_reader(const std::string &report) {
    const std::string script =
        "import sys\n"
        "from junitparser import JUnitXml, Failure, Error\n"
        "xml = JUnitXml.fromfile(sys.argv[1])\n"
        "t = f = e = 0\n"
        "lines = []\n"
        "for s in xml:\n"
        "    t += s.tests; f += s.failures; e += s.errors\n"
        "    lines.append(f'suite {s.name} {s.tests} {s.failures} {s.errors}')\n"
        "    for c in s:\n"
        "        for r in c.result:\n"
        "            kind = 'failure' if isinstance(r, Failure) else 'error' if isinstance(r, Error) else '?'\n"
        "            lines.append(f'{c.name}: {kind}')\n"
        "print(f'total {t} {f} {e}')\n"
        "print('\\n'.join(lines))\n";
    TempDir d;
    const std::string py = d.write("reader.py", script);
    // Debian's interpreter, which has the reader (python3-junitparser).
    const auto r = run_command("/usr/bin/python3 " + py + " " + report + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

TEST(JUnitReport, ADirectoryWithAParseErrorAndAFailureReadsWithTheRightCounts) {
    TempDir d;
    const std::string ok = d.write("ok.tz2",
                                   "set tamper high\n"
                                   "expect pin TAMPER high\n"
                                   "at 10ms set tamper low\n"
                                   "expect pin TAMPER low within 1ms\n");
    // The failing expectation's text carries a byte that is not UTF-8.
    const std::string fails = d.write("fails.tz2",
                                      "process app\n"
                                      "app open\n"
                                      "app write \"R\"\n"
                                      "expect pin OUT_R high within 1ms\n"
                                      "expect log \"Relay \xff\" within 1ms\n");
    const std::string broken = d.write("broken.tz2", "at 1s relase 5\n");
    const std::string report = d.path + "/report.xml";
    const auto r = run_command(kTz2sim + " run --quiet --junit " + report + " " + d.path +
                               "/*.tz2 2>&1");
    EXPECT_EQ(r.status, 2) << r.output;  // a file did not parse; the others still ran
    EXPECT_THAT(r.output, HasSubstr(ok + ": passed"));
    const std::string seen = junit_reader(report);
    EXPECT_THAT(seen, HasSubstr("total 5 1 1\n"));
    EXPECT_THAT(seen, HasSubstr("suite " + ok + " 2 0 0\n"));
    EXPECT_THAT(seen, HasSubstr("suite " + fails + " 2 1 0\n"));
    EXPECT_THAT(seen, HasSubstr("suite " + broken + " 1 0 1\n"));
    EXPECT_THAT(seen, HasSubstr(fails + ":5: expect log \"Relay \\xFF\" within 1ms: failure\n"));
    EXPECT_THAT(seen, HasSubstr(broken + ": parse: error\n"));
    // The failure says what was expected, what happened instead, and when.
    const std::string xml = d.read("report.xml");
    EXPECT_THAT(xml, HasSubstr("<failure message=\"expected log line &quot;Relay \\xFF&quot; "
                               "within 1ms (by 0.005987s); instead there was none (at 0.005988s)\""));
}

// ---- one trace per file -----------------------------------------------------------------------

struct PathsCase {
    const char *name;
    std::string path;
    std::vector<std::string> files;
    std::vector<std::string> expected;
};

class PerFilePaths : public ::testing::TestWithParam<PathsCase> {};

TEST_P(PerFilePaths, TellTheFilesApartByTheirPaths) {
    const auto got = per_file_paths(GetParam().path, GetParam().files);
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PerFilePaths,
    ::testing::Values(
        PathsCase{"OneFileKeepsThePath", "out/t.vcd", {"a/x.tz2"}, {"out/t.vcd"}},
        PathsCase{"BaseNames", "t.vcd", {"ex/demo.tz2", "ex/lcd.tz2"}, {"t-demo.vcd", "t-lcd.vcd"}},
        PathsCase{"SameBaseName", "out/t.vcd", {"a/x.tz2", "b/x.tz2"},
                  {"out/t-a-x.vcd", "out/t-b-x.vcd"}},
        PathsCase{"DeeperAndDotted", "t.vcd", {"./p/a/x.tz2", "../q/a/x.tz2"},
                  {"t-p-a-x.vcd", "t-q-a-x.vcd"}},
        PathsCase{"SameFileTwice", "t.vcd", {"x.tz2", "x.tz2"}, {"t-x.vcd", "t-x-2.vcd"}},
        PathsCase{"NoExtension", "d.x/trace", {"a.tz2", "b c.tz2"}, {"d.x/trace-a", "d.x/trace-b_c"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GtkwaveSaveFile, GoesBesideTheDumpAndNeverOverIt) {
    EXPECT_EQ(gtkwave_path_for("out/t.vcd"), "out/t.gtkw");
    EXPECT_EQ(gtkwave_path_for("d.x/trace"), "d.x/trace.gtkw");
    EXPECT_EQ(gtkwave_path_for(".vcd"), ".vcd.gtkw");
    EXPECT_EQ(gtkwave_path_for("t.gtkw"), "t.gtkw.gtkw");
}

TEST(Traces, TwoFilesOfOneNameGetTheirOwnTraceAndSaveFileAndStderrSaysWhere) {
    TempDir d;
    run_command("mkdir -p " + d.path + "/a " + d.path + "/b");
    const std::string a = d.write("a/x.tz2", "set tamper high\n");
    const std::string b = d.write("b/x.tz2", "set hook low\n");
    const auto r = run_command("cd " + d.path + " && " + kTz2sim +
                               " run --vcd t.vcd a/x.tz2 b/x.tz2 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("a/x.tz2: trace in t-a-x.vcd, GTKWave save file t-a-x.gtkw"));
    EXPECT_THAT(r.output, HasSubstr("b/x.tz2: trace in t-b-x.vcd, GTKWave save file t-b-x.gtkw"));
    EXPECT_THAT(d.read("t-a-x.vcd"), HasSubstr("scenario a/x.tz2,"));
    EXPECT_THAT(d.read("t-b-x.vcd"), HasSubstr("scenario b/x.tz2,"));
    EXPECT_THAT(d.read("t-a-x.gtkw"), HasSubstr("[dumpfile] \"t-a-x.vcd\""));
    EXPECT_EQ(d.read("t.vcd"), "");  // no file of the plain name
}

// ---- the GTKWave save file --------------------------------------------------------------------

// GTKWave opens on the whole run, not on its first nanoseconds: the zoom
// line makes the wave area's pixels span the trace.
TEST(GtkwaveSaveFile, ZoomsToTheWholeRun) {
    for (const sim::Time end : {sim::milliseconds(5), sim::seconds(9), sim::seconds(3600)}) {
        const std::string g = gtkwave_save_file("t.vcd", {"XIN0"}, end);
        const std::size_t at = g.find("\n*");
        ASSERT_NE(at, std::string::npos) << g;
        const double zoom = std::stod(g.substr(at + 2));
        const double wave_pixels = 1400 - 220 - 220 - 40;
        const double shown = std::pow(2.0, -zoom) * wave_pixels * 100e-9;  // seconds
        const double trace = static_cast<double>(end + sim::milliseconds(100)) / 1e9;
        EXPECT_NEAR(shown, trace, trace * 1e-3) << g;
    }
}

TEST(GtkwaveSaveFile, NamesEveryLineOfTheTraceInItsGroup) {
    TempDir d;
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult p = parse_scenario("t.tz2", "set tamper high\n", po);
    ASSERT_TRUE(p.ok());
    std::ostringstream out;
    run_scenario(p.scenario, RunOptions{}, out, d.path + "/t.vcd");
    std::string error;
    const auto vcd = sim::Vcd::load(d.path + "/t.vcd", &error);
    ASSERT_TRUE(vcd.has_value()) << error;
    const std::string gtkw = d.read("t.gtkw");
    ASSERT_THAT(gtkw, HasSubstr("[dumpfile] \"t.vcd\"\n"));

    // Groups open and close in the order the board is described in; each
    // signal line names a signal of the dump, and every signal is there once.
    std::vector<std::string> opened;
    std::string open_group;
    std::multiset<std::string> named;
    std::istringstream in(gtkw);
    std::string line, flags;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '[' || line[0] == '*') continue;
        if (line[0] == '@') {
            flags = line;
            continue;
        }
        if (line[0] == '-') {
            if (flags == "@800200") {
                ASSERT_EQ(open_group, "") << "a group inside " << open_group;
                open_group = line.substr(1);
                opened.push_back(open_group);
            } else {
                ASSERT_EQ(flags, "@1000200");
                ASSERT_EQ(line.substr(1), open_group);
                open_group.clear();
            }
            continue;
        }
        ASSERT_NE(open_group, "") << line << " is in no group";
        EXPECT_TRUE(vcd->find(line).has_value()) << line << " is not in the dump";
        named.insert(line);
    }
    EXPECT_EQ(open_group, "");
    EXPECT_EQ(opened, (std::vector<std::string>{"keypad and I2C", "Wiegand in", "Wiegand out",
                                                "intercom and bell", "outputs", "switches"}));
    for (const auto &s : vcd->signals) EXPECT_EQ(named.count(s.scope + "." + s.name), 1u) << s.name;
}

TEST(GtkwaveSaveFile, GroupsLinesByWhatTheyAreFor) {
    const auto groups =
        trace_groups({"XIN0", "I2C_SCL", "OUT_R", "TAMPER", "BELL_ON", "WIEG_OUT_D1", "KP_COL3",
                      "HOOK", "USB_PWR1", "XIN1", "SOMETHING"});
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto &g : groups) got.emplace_back(g.title, g.names);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                       {"keypad and I2C", {"I2C_SCL", "KP_COL3"}},
                       {"Wiegand in", {"XIN0", "XIN1"}},
                       {"Wiegand out", {"WIEG_OUT_D1"}},
                       {"intercom and bell", {"BELL_ON", "HOOK"}},
                       {"outputs", {"OUT_R", "USB_PWR1"}},
                       {"switches", {"TAMPER"}},
                       {"other lines", {"SOMETHING"}}}));
}

// ---- the picture --------------------------------------------------------------------------------

// The path a row's waveform is drawn with, for the line named `name`.
std::string wave_of(const std::string &svg, const std::string &name) {
    const auto label = svg.find(">" + name + "</text>");
    if (label == std::string::npos) return "";
    const auto d = svg.find("<path d=\"", label);
    return svg.substr(d + 9, svg.find('"', d + 9) - d - 9);
}

TEST(WaveformPicture, DrawsEachChangedLineAtItsTimesAndMarksTheHappenings) {
    WaveformPicture p({"OUT_R", "I2C_SCL", "HOOK", "XIN0"});
    const sim::Time end = sim::seconds(4);
    p.level(0, 0, 0);  // OUT_R: low, high from 1s to 3s
    p.level(0, sim::seconds(1), 1);
    p.level(0, sim::seconds(3), 0);
    p.level(1, sim::seconds(2), 0);  // a busy line: not drawn
    p.level(2, 0, 1);                // HOOK never changes: not drawn
    // XIN0: a thousand pulses within one pixel are one stroke down and up.
    p.level(3, 0, 1);
    for (int i = 0; i < 1000; ++i) {
        p.level(3, sim::seconds(2) + sim::nanoseconds(400 * i), 0);
        p.level(3, sim::seconds(2) + sim::nanoseconds(400 * i + 200), 1);
    }
    p.happening("   0.500000  key 1 down");
    p.happening("   1.000000  OUT_R (GPG0) 1");  // the waveform shows it
    p.failure(sim::milliseconds(3500), "line 4: expect pin OUT_R high -- OUT_R (GPG0) was 0");
    const std::string svg = p.svg("t.tz2 <seed 1>", end);

    // 1000 pixels wide from x=160: one second is 250 pixels.
    EXPECT_EQ(wave_of(svg, "OUT_R"), "M160.0 73.0 H410.0 V59.0 H910.0 V73.0 H1160.0");
    EXPECT_EQ(wave_of(svg, "XIN0"), "M160.0 83.0 H660.0 V97.0 V83.0 H1160.0");
    EXPECT_EQ(wave_of(svg, "I2C_SCL"), "");
    EXPECT_EQ(wave_of(svg, "HOOK"), "");
    EXPECT_THAT(svg, HasSubstr(">t.tz2 &lt;seed 1&gt;</text>"));
    EXPECT_THAT(svg, HasSubstr(">0.500000s  key 1 down</text>"));
    EXPECT_THAT(svg, Not(HasSubstr("OUT_R (GPG0) 1")));
    EXPECT_THAT(svg, HasSubstr("fill=\"#c00000\" text-anchor=\"end\">3.500000s  FAILED line 4: "
                               "expect pin OUT_R high -- OUT_R (GPG0) was 0</text>"));
    EXPECT_EQ(svg, p.svg("t.tz2 <seed 1>", end));
}

TEST(WaveformPicture, OfARunIsWellFormedSvgAndTheSameEachTime) {
    TempDir d;
    const std::string s = d.write("s.tz2",
                                  "process app\napp open\napp read loop\n"
                                  "at 100ms press 5\nat 200ms release 5\n"
                                  "at 300ms app write \"R\"\n");
    const std::string cmd = "cd " + d.path + " && " + kTz2sim + " run --quiet --svg ";
    ASSERT_EQ(run_command(cmd + "a.svg s.tz2").status, 0);
    ASSERT_EQ(run_command(cmd + "b.svg s.tz2").status, 0);
    const std::string svg = d.read("a.svg");
    EXPECT_EQ(svg, d.read("b.svg"));
    EXPECT_NE(wave_of(svg, "KEYPAD_INT"), "");
    EXPECT_NE(wave_of(svg, "OUT_R"), "");
    const auto r = run_command("/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; "
                               "r = E.parse(sys.argv[1]).getroot(); print(r.tag)\" " +
                               d.path + "/a.svg 2>&1");
    EXPECT_EQ(r.output, "{http://www.w3.org/2000/svg}svg\n");
}

// ---- the progress line ----------------------------------------------------------------------------

// What a command writes to a terminal: its stderr on a pty (stdout goes
// where the command line sends it).
std::string on_a_terminal(const std::string &cmd) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string out;
    if (pid < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(master);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST(ProgressLine, ShowsOnATerminalOnlyAndIsGoneAtTheEnd) {
    TempDir d;
    d.write("long.tz2", "at 100s set tamper high\n");
    const std::string run = "cd " + d.path + " && " + kTz2sim + " run ";
    const std::string shown = on_a_terminal(run + "long.tz2 >/dev/null");
    EXPECT_THAT(shown, HasSubstr("\rlong.tz2: 0.000000s of 100.000000s simulated\033[K"));
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");  // rubbed out at the end
    EXPECT_EQ(on_a_terminal(run + "--quiet long.tz2 >/dev/null"), "");
    EXPECT_EQ(run_command(run + "long.tz2 2>&1 >/dev/null").output, "");  // stderr not a terminal
}

// ---- messages -----------------------------------------------------------------------------------

struct Unwritable {
    const char *name;
    std::string option;
    std::string path;   // under the scratch directory, which holds the directories dir and t.gtkw
    std::string named;  // the file the message names
    const char *why;
};

class UnwritableOutput : public ::testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableOutput, IsAUsageErrorBeforeAnythingRuns) {
    TempDir d;
    run_command("mkdir " + d.path + "/dir " + d.path + "/t.gtkw");
    const std::string s = d.write("s.tz2", "set tamper high\n");
    const auto r = run_command(kTz2sim + " run " + GetParam().option + " " + d.path + "/" +
                               GetParam().path + " " + s + " 2>" + d.path + "/err");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "");  // nothing ran
    EXPECT_EQ(d.read("err"), "tz2sim run: " + GetParam().option + ": cannot write " + d.path +
                                 "/" + GetParam().named + ": " + GetParam().why + "\n");
    // The check left nothing behind.
    EXPECT_EQ(run_command("cd " + d.path + " && ls -A dir t.gtkw; ls").output,
              "dir:\n\nt.gtkw:\ndir\nerr\ns.tz2\nt.gtkw\n");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritableOutput,
    ::testing::Values(Unwritable{"VcdInAMissingDirectory", "--vcd", "none/t.vcd", "none/t.vcd",
                                 "No such file or directory"},
                      Unwritable{"JunitOnADirectory", "--junit", "dir", "dir", "Is a directory"},
                      Unwritable{"SaveFileOnADirectory", "--vcd", "t.vcd", "t.gtkw",
                                 "Is a directory"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Quiet, PrintsEachFailureOnce) {
    TempDir d;
    const std::string s = d.write("s.tz2",
                                  "at 10ms set tamper high\n"
                                  "expect pin TAMPER low within 1ms\n");
    const auto r = run_command(kTz2sim + " run --quiet " + s + " 2>&1");
    EXPECT_EQ(r.status, 1);
    const std::string text = "expect pin TAMPER low within 1ms";
    const auto first = r.output.find(text);
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(text, first + 1), std::string::npos) << r.output;
    EXPECT_THAT(r.output, HasSubstr("instead:  TAMPER (GPF3) was 1"));
}

TEST(Timeline, TheLoadsLineChangesAreOneLineUnlessVerbose) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult p = parse_scenario("t.tz2", "set tamper high\n", po);
    ASSERT_TRUE(p.ok());
    const auto opening = [&](Detail detail) {
        RunOptions o;
        o.detail = detail;
        std::ostringstream out;
        run_scenario(p.scenario, o, out, {});
        const std::string s = out.str();
        const auto from = s.find("power on");
        const auto to = s.find("module loaded");
        EXPECT_NE(to, std::string::npos) << s;
        const auto begin = s.find('\n', from) + 1;
        return s.substr(begin, s.rfind('\n', to) + 1 - begin);
    };
    const std::string normal = opening(Detail::Normal);
    EXPECT_THAT(normal, ::testing::MatchesRegex("[ 0-9.]+  the load set [0-9]+ lines: "
                                                "OUT_R 0, [^\n]*, OUT_J 1, [^\n]*KP_IND3 0\n"));
    const std::string verbose = opening(Detail::Verbose);
    EXPECT_THAT(verbose, HasSubstr("  OUT_R (GPG0) 0\n"));
    EXPECT_THAT(verbose, HasSubstr("  expander KP_IND3 0\n"));
}

}  // namespace

namespace {

// ---- outputs over the run's inputs ---------------------------------------------------------

struct Overwrite {
    const char *name;
    std::string args;     // after "run", in the scratch directory holding a.tz2 and b.tz2
    std::string refused;  // the message's end
};

class OverwriteRefused : public ::testing::TestWithParam<Overwrite> {};

// An option whose file name was forgotten takes the first scenario as its
// file: nothing runs and every file stays as it was.
TEST_P(OverwriteRefused, IsAUsageErrorAndTouchesNothing) {
    TempDir d;
    d.write("a.tz2", "set tamper high\n");
    d.write("b.tz2", "set tamper low\n");
    d.write("notes.txt", "my notes\n");
    d.write("b.tz2.bak", "set tamper low\n");
    const auto r = run_command("cd " + d.path + " && " + kTz2sim + " run " + GetParam().args +
                               " 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, HasSubstr(GetParam().refused)) << r.output;
    EXPECT_EQ(d.read("a.tz2"), "set tamper high\n");
    EXPECT_EQ(d.read("notes.txt"), "my notes\n");
    EXPECT_EQ(run_command("cd " + d.path + " && ls").output,
              "a.tz2\nb.tz2\nb.tz2.bak\nnotes.txt\n");
}

INSTANTIATE_TEST_SUITE_P(
    Slips, OverwriteRefused,
    ::testing::Values(
        Overwrite{"JunitOverAScenario", "--junit a.tz2 b.tz2",
                  "--junit: will not write a.tz2: it is a scenario file's name (the option's "
                  "file name is missing?)"},
        Overwrite{"SvgsNamedAfterAScenario", "--svg a.tz2 b.tz2 a.tz2",
                  "--svg: will not write a.tz2: it is a scenario file's name"},
        Overwrite{"JunitOverAnotherScenarioFile", "--junit b.tz2.bak a.tz2",
                  "--junit: will not write b.tz2.bak: it exists and is not a JUnit report"},
        Overwrite{"SvgOverAScenarioByAnotherName", "--svg ./a.tz2 a.tz2",
                  "--svg: will not write ./a.tz2: it is a scenario file's name"},
        Overwrite{"VcdOverAScenario", "--vcd a.tz2 b.tz2",
                  "--vcd: will not write a.tz2: it is a scenario file's name"},
        Overwrite{"JunitOverAnInputByAnotherName", "--junit ./notes.txt notes.txt a.tz2",
                  "--junit: will not write ./notes.txt: it is the run's input notes.txt"},
        Overwrite{"JunitOverAnotherFile", "--junit notes.txt a.tz2",
                  "--junit: will not write notes.txt: it exists and is not a JUnit report"},
        Overwrite{"VcdOverAnotherFile", "--vcd notes.txt a.tz2",
                  "--vcd: will not write notes.txt: it exists and is not a Value Change Dump"},
        Overwrite{"SvgOverAnotherFile", "--svg notes.txt a.tz2",
                  "--svg: will not write notes.txt: it exists and is not an SVG picture"}),
    [](const auto &info) { return std::string(info.param.name); });

// A report, a trace and a picture of an earlier run are written over, as ever.
TEST(Outputs, OfAnEarlierRunAreWrittenOver) {
    TempDir d;
    d.write("a.tz2", "set tamper high\n");
    const std::string cmd =
        "cd " + d.path + " && " + kTz2sim + " run -q --junit r.xml --vcd t.vcd --svg p.svg a.tz2";
    ASSERT_EQ(run_command(cmd).status, 0);
    EXPECT_EQ(run_command(cmd + " 2>&1").status, 0);
}

// ---- --quiet is the console's -----------------------------------------------------------------

TEST(Quiet, LeavesTheReportAndThePictureAsTheyAre) {
    TempDir d;
    d.write("s.tz2",
            "process app\napp open\napp read loop\nat 100ms press 5\nat 200ms release 5\n"
            "expect pin TAMPER high within 1ms\n");
    const std::string run = "cd " + d.path + " && " + kTz2sim + " run ";
    run_command(run + "--junit loud.xml --svg loud.svg s.tz2");
    const auto quiet = run_command(run + "--quiet --junit quiet.xml --svg quiet.svg s.tz2");
    EXPECT_THAT(quiet.output, Not(HasSubstr("app read \"5\"")));
    const auto without_times = [](std::string s) {
        for (const char *attr : {" time=\"", " timestamp=\""})
            for (std::size_t at = s.find(attr); at != std::string::npos; at = s.find(attr, at + 1)) {
                const std::size_t v = at + std::strlen(attr);
                s.erase(v, s.find('"', v) - v);
            }
        return s;
    };
    const std::string loud_xml = d.read("loud.xml");
    EXPECT_THAT(loud_xml, HasSubstr("app read &quot;5&quot;"));
    EXPECT_EQ(without_times(d.read("quiet.xml")), without_times(loud_xml));
    EXPECT_THAT(d.read("loud.svg"), HasSubstr("app read &quot;5&quot;"));
    EXPECT_EQ(d.read("quiet.svg"), d.read("loud.svg"));
}

// ---- output as it is written ----------------------------------------------------------------

// Records, at each flush, whether what it holds ends at a line's end.
class FlushCounter : public std::stringbuf {
  public:
    int flushes = 0;
    int mid_line = 0;

  protected:
    int sync() override {
        ++flushes;
        if (!str().empty() && str().back() != '\n') ++mid_line;
        return 0;
    }
};

TEST(RunOutput, EachTimelineLineIsFlushedAsItIsWritten) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult p =
        parse_scenario("t.tz2", "set tamper high\nat 10ms set tamper low\nat 20ms press 5\n", po);
    ASSERT_TRUE(p.ok());
    FlushCounter buf;
    std::ostream out(&buf);
    run_scenario(p.scenario, RunOptions{}, out, {});
    const std::string text = buf.str();
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GE(buf.flushes, lines - 1) << text;  // the heading line may wait for the first
    EXPECT_EQ(buf.mid_line, 0);
}

}  // namespace

namespace {

// A file that is no capture is refused, and nothing of what it holds is shown:
// not on the console, not in the report, not by check.
TEST(Replay, OfAFileThatIsNoCaptureShowsNoneOfIt) {
    TempDir d;
    d.write("shadow", "root:$6$secretsalt$secrethash:19000:0:99999:7:::\n");
    d.write("r.tz2", "replay \"shadow\" D0=xin0\n");
    const std::string in = "cd " + d.path + " && " + kTz2sim;
    const auto run = run_command(in + " run --junit r.xml r.tz2 2>&1");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.output, HasSubstr("not a Value Change Dump"));
    const auto check = run_command(in + " check r.tz2 2>&1");
    EXPECT_EQ(check.status, 2);
    EXPECT_THAT(check.output, HasSubstr("not a Value Change Dump"));
    for (const std::string &shown : {run.output, check.output, d.read("r.xml")})
        EXPECT_THAT(shown, Not(HasSubstr("secret"))) << shown;
}

}  // namespace
