// What a run says it touched of the device's interface: from the records of
// one scenario, the rows of the reference it went through and only those.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <cctype>
#include <sstream>

#include "behaviour_coverage.h"
#include "runner.h"
#include "session.h"
#include "tz2sim/temp_dir.h"

namespace {

using namespace tz2sim;
using tz2test::run_command;
using tz2test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTz2sim = TZ2SIM_EXE;

// The emulated CPU is built only where Unicorn is (not in the ARM build).
bool cpu_in_build() {
    static const bool in = run_command(kTz2sim + " run -q --cpu arm /dev/null 2>&1")
                               .output.find("not in this build") == std::string::npos;
    return in;
}

CaseResult run_text(const std::string &text) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult p = parse_scenario("t.tz2", text, po);
    EXPECT_TRUE(p.ok()) << (p.errors.empty() ? "" : p.errors[0].text());
    std::ostringstream out;
    RunOptions o;
    o.coverage_summary = "-";
    return run_scenario(p.scenario, o, out, {});
}

TEST(BehaviourCoverage, OneKeyIsTheKeypadsEventAndNotTheWiegandInputs) {
    const CaseResult r = run_text(
        "process ev\nev open\nev read loop\n"
        "at 100ms press 5\nexpect ev reads \"5\" within 50ms\nat 200ms release 5\n");
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    EXPECT_EQ(r.coverage.events, std::set<char>{'5'});
    EXPECT_TRUE(r.coverage.commands.empty());
    EXPECT_TRUE(r.coverage.formats_in.empty());
    EXPECT_TRUE(r.coverage.formats_read.empty());
    const std::string table = coverage_summary(r.coverage);
    EXPECT_THAT(table, HasSubstr("events read               1 of 33: 5\n"));
    EXPECT_THAT(table, HasSubstr("events not read           *0#d789c46b123aUDLRKkCHhXxYyTt[I\n"));
}

TEST(BehaviourCoverage, ACardShowsItsFormatAndTheFrameEvent) {
    const CaseResult r = run_text(
        "board reader\nprocess app\napp open\nat 100ms app write \"E\"\n"
        "at 1.2s\nprocess ev\nev open\nev read loop\n"
        "at 1.3s card 34 facility 7 number 99\n"
        "expect ev reads card 34 facility 7 number 99 within 1s\n");
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    EXPECT_EQ(r.coverage.formats_in, std::set<std::string>{"34-bit"});
    EXPECT_EQ(r.coverage.formats_read, std::set<std::string>{"34-bit"});
    EXPECT_TRUE(r.coverage.events.count('[')) << coverage_summary(r.coverage);
    EXPECT_EQ(r.coverage.commands, std::set<char>{'E'});
}

TEST(BehaviourCoverage, CallResultsLoadFaultsAndIntercomIds) {
    const CaseResult r = run_text(
        "fault load thread\nload returns ENOMEM\nfault clear\n"
        "fault load irq 40\nafter 10ms load\n"
        "process app\napp open\napp ioctl width 0us period 2ms\n"
        "app ioctl width 100us period 2ms\napp write \"L12340\"\n"
        "at 100ms intercom id 2\n");
    // A fault still armed at a load that works (no such interrupt) is not a failed step.
    EXPECT_EQ(r.coverage.load_failures, std::set<std::string>{"kernel_thread"});
    EXPECT_EQ(r.coverage.ioctl_results, (std::set<std::string>{"0", "EINVAL"}));
    EXPECT_THAT(r.coverage.errors, ::testing::Contains("ioctl EINVAL"));
    // The "L" operand's digits are not indicator commands; the byte after it is.
    EXPECT_EQ(r.coverage.commands, (std::set<char>{'L', '0'}));
    EXPECT_EQ(r.coverage.intercom_ids, std::set<int>{2});
}

TEST(BehaviourCoverage, TheCommandWritesTheTableAndTheReportsProperties) {
    TempDir d;
    const std::string s = d.path + "/one.tz2";
    std::ofstream(s) << "process ev\nev open\nev read loop\nat 100ms press 5\n"
                        "expect ev reads \"5\" within 50ms\n";
    // Without a FILE the table goes to the console, and the scenario is still run.
    auto r = run_command(kTz2sim + " run -q --coverage-summary " + s + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("behaviour coverage\n"));
    EXPECT_THAT(r.output, HasSubstr("events read               1 of 33: 5\n"));

    r = run_command(kTz2sim + " run -q --coverage-summary " + d.path + "/cov.txt --junit " +
                    d.path + "/r.xml " + s + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::stringstream table, xml;
    table << std::ifstream(d.path + "/cov.txt").rdbuf();
    xml << std::ifstream(d.path + "/r.xml").rdbuf();
    EXPECT_THAT(table.str(), HasSubstr("commands written          0 of 46\n"));
    EXPECT_THAT(xml.str(), HasSubstr("<property name=\"coverage.events.read\" value=\"5\"/>"));
    EXPECT_THAT(xml.str(), HasSubstr("<property name=\"simulated_seconds\""));

    // Without the option the report is as it was.
    r = run_command(kTz2sim + " run -q --junit " + d.path + "/plain.xml " + s + " 2>&1");
    std::stringstream plain;
    plain << std::ifstream(d.path + "/plain.xml").rdbuf();
    EXPECT_THAT(plain.str(), Not(HasSubstr("coverage.")));
}

// ---- executed source lines (LCOV) -------------------------------------------------------

// The lines an LCOV file says ran, per source file (by its path's end).
std::map<std::string, std::set<int>> lines_run(const std::string &path) {
    std::map<std::string, std::set<int>> run;
    std::ifstream in(path);
    std::string line, file;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) file = line.substr(line.find("/driver/") + 1);
        if (line.rfind("DA:", 0) == 0 && line.substr(line.find(',') + 1) != "0")
            run[file].insert(std::stoi(line.substr(3)));
    }
    return run;
}

// The line numbers from the line that holds `from` to the next line that is `to`.
std::set<int> lines_between(const std::string &file, const std::string &from,
                            const std::string &to) {
    std::ifstream in(std::string(TZ2_SOURCE_DIR) + "/" + file);
    std::set<int> v;
    std::string line;
    bool in_range = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(from) != std::string::npos) in_range = true;
        if (in_range) v.insert(n);
        if (in_range && line == to) break;
    }
    EXPECT_FALSE(v.empty()) << file << ": no '" << from << "'";
    return v;
}

TEST(LineCoverage, OneKeyRunsTheKeypadAndNotTheWiegandInputsFrameCollection) {
    if (!cpu_in_build()) GTEST_SKIP() << "the emulated CPU is not in this build";
    TempDir d;
    const std::string key = d.path + "/key.tz2", card = d.path + "/card.tz2";
    std::ofstream(key) << "process ev\nev open\nev read loop\nat 100ms press 5\n"
                          "expect ev reads \"5\" within 50ms\n";
    std::ofstream(card) << "board reader\nprocess app\napp open\nat 100ms app write \"E\"\n"
                           "at 1.3s card H10301 facility 1 number 2\n";
    const auto cover = [&](const std::string &s, const std::string &info) {
        const auto r = run_command(kTz2sim + " run -q --cpu arm --coverage " + info + " " + s +
                                   " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        return lines_run(info);
    };
    const auto keyed = cover(key, d.path + "/key.info");
    const auto carded = cover(card, d.path + "/card.info");
    // Collecting bits: the edge's branch for an enabled input (past its test), and the tasklet.
    std::set<int> collection = lines_between("driver/wiegand/wiegand_in.cpp",
                                             "const unsigned short now = timebase_ticks();", "    }");
    const std::set<int> bh =
        lines_between("driver/wiegand/wiegand_in.cpp", "void wieg_in_bh(", "}");
    collection.insert(bh.begin(), bh.end());
    const auto hit = [&](const std::map<std::string, std::set<int>> &run) {
        std::set<int> h;
        const auto it = run.find("driver/wiegand/wiegand_in.cpp");
        if (it == run.end()) return h;
        std::set_intersection(it->second.begin(), it->second.end(), collection.begin(),
                              collection.end(), std::inserter(h, h.begin()));
        return h;
    };
    ASSERT_TRUE(keyed.count("driver/keypad/keypad.cpp"));
    EXPECT_GT(keyed.at("driver/keypad/keypad.cpp").size(), 20u);
    EXPECT_TRUE(hit(keyed).empty()) << *hit(keyed).begin();
    // The same lines do run for a card: the check above can see them.
    EXPECT_GT(hit(carded).size(), 5u);

    // lcov reads the file.
    const auto summary = run_command("lcov --summary " + d.path + "/key.info 2>&1");
    EXPECT_EQ(summary.status, 0) << summary.output;
    EXPECT_THAT(summary.output, ::testing::MatchesRegex("(.|\n)*lines\\.+: [0-9.]+% \\([0-9]+ of [0-9]+ lines\\)(.|\n)*"));
}

// The number N of "BEFORE N of ..." in `text`, with AFTER soon after the "of"
// ("**572 of the 872 lines", "events read   25 of 33"); 0 (and a failure) when none.
std::size_t figure_in(const std::string &text, const std::string &before, const std::string &after) {
    for (std::size_t at = text.find(before); at != std::string::npos;
         at = text.find(before, at + 1)) {
        std::size_t p = at + before.size();
        while (p < text.size() && text[p] == ' ') ++p;
        std::size_t end = p;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == p || text.compare(end, 4, " of ") != 0) continue;
        if (text.substr(end + 4, 24).find(after) != std::string::npos)
            return std::stoul(text.substr(p, end - p));
    }
    ADD_FAILURE() << "no '" << before << " N of ..." << after << "' in:\n" << text.substr(0, 2000);
    return 0;
}

// The figures docs/scenarios.md states for the examples: "**A of the B WORD**".
std::size_t stated(const std::string &word) {
    std::ifstream in(std::string(TZ2_SOURCE_DIR) + "/docs/scenarios.md");
    std::stringstream doc;
    doc << in.rdbuf();
    std::string text = doc.str();
    for (char &c : text)
        if (c == '\n') c = ' ';
    return figure_in(text, "**", word);
}

TEST(LineCoverage, TheExamplesCoverWhatTheDocsSay) {
    if (!cpu_in_build()) GTEST_SKIP() << "the emulated CPU is not in this build";
    TempDir d;
    const std::string examples = std::string(TZ2_SOURCE_DIR) + "/examples/";
    std::string files;
    for (const char *f : {"bell", "demo", "fault", "inputs", "intercom", "ioctl", "keypad", "lcd",
                          "lifecycle", "outputs", "replay", "sweep", "tamper", "watchdog",
                          "wiegand"})
        files += " " + examples + f + ".tz2";
    const auto r = run_command(kTz2sim + " run -q --cpu arm --coverage " + d.path +
                               "/all.info --coverage-summary " + d.path + "/all.txt" + files +
                               " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::size_t hit = 0;
    for (const auto &[file, lines] : lines_run(d.path + "/all.info")) hit += lines.size();
    std::stringstream table;
    table << std::ifstream(d.path + "/all.txt").rdbuf();
    const auto figure = [&](const std::string &row) { return figure_in(table.str(), row, ""); };
    EXPECT_GE(hit, stated("lines")) << "the examples cover fewer lines than docs/scenarios.md says";
    EXPECT_GE(figure("commands written"), stated("commands"));
    EXPECT_GE(figure("events read"), stated("event characters"));
}

TEST(LineCoverage, NeedsTheEmulatedCpu) {
    TempDir d;
    const auto r = run_command(kTz2sim + " run -q --cpu host --coverage " + d.path +
                               "/x.info " + TZ2_SOURCE_DIR + "/examples/keypad.tz2 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, HasSubstr("--coverage"));
}

}  // namespace
