// Many files at once: -j N, --shard K/N (and Bazel's variables), --seeds,
// and the merge of the shards' JUnit reports, through the built tz2sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "shard.h"
#include "tz2sim/temp_dir.h"

namespace {

using tz2test::run_command;
using tz2test::TempDir;
using ::testing::HasSubstr;

const std::string kTz2sim = TZ2SIM_EXE;

// A passing file whose run takes the simulated time given.
std::string passing(const std::string &end) {
    return "set tamper high\nexpect pin TAMPER high\nat 10ms set tamper low\n"
           "expect pin TAMPER low within 1ms\nafter " + end + "\n";
}

// The wall times are the one thing two runs of a report may differ in.
std::string without_times(std::string xml) {
    for (std::size_t at; (at = xml.find(" time=\"")) != std::string::npos;)
        xml.erase(at, xml.find('"', at + 7) + 1 - at);
    return xml;
}

// The files a run reported on, from its result lines.
std::multiset<std::string> ran(const std::string &output) {
    std::multiset<std::string> files;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const std::size_t end = line.find(".tz2: ");
        if (end == std::string::npos || line.find(' ') < end) continue;
        const std::string verdict = line.substr(end + 6, 6);
        if (verdict == "passed" || verdict == "FAILED") files.insert(line.substr(0, end + 4));
    }
    return files;
}

TEST(ParallelRun, ManyAtATimeGivesTheOutputAndReportOfOneAtATime) {
    TempDir d;
    // The first file runs longest, so under -j its neighbours finish first.
    d.write("a_long.tz2", passing("3s"));
    d.write("b_fails.tz2", "set tamper high\nexpect pin TAMPER low within 1ms\n");
    d.write("c_broken.tz2", "at 1s relase 5\n");
    for (int i = 0; i < 6; ++i) d.write("d" + std::to_string(i) + ".tz2", passing(std::to_string(i * 100 + 20) + "ms"));
    std::map<int, std::pair<std::string, std::string>> runs;
    for (const int jobs : {1, 4}) {
        const auto r = run_command(kTz2sim + " run -j " + std::to_string(jobs) + " --junit " +
                                   d.path + "/report.xml " + d.path + "/*.tz2 2>" + d.path + "/err");
        EXPECT_EQ(r.status, 2) << r.output;  // a file did not parse, one failed
        runs[jobs] = {r.output + "\nstderr:\n" + d.read("err"), without_times(d.read("report.xml"))};
    }
    EXPECT_THAT(runs[1].first, HasSubstr("b_fails.tz2: FAILED"));
    EXPECT_THAT(runs[1].first, HasSubstr("tz2sim: 7 of 9 scenarios passed"));
    EXPECT_THAT(runs[1].second, HasSubstr("c_broken.tz2: parse"));
    EXPECT_EQ(runs[1].first, runs[4].first);
    EXPECT_EQ(runs[1].second, runs[4].second);
}

// A child's result carries what its run touched of the device, so the
// coverage table and the report's properties are those of -j 1.
TEST(ParallelRun, ManyAtATimeGivesTheCoverageOfOneAtATime) {
    TempDir d;
    d.write("a_key.tz2", "process events\nevents open\nevents read loop\nat 100ms press 5\n"
                         "expect events reads \"5\" within 50ms\nat 200ms release 5\n");
    d.write("b_write.tz2", "process app\napp open\napp write \"R\"\nexpect pin OUT_R high within 10ms\n");
    d.write("c_tamper.tz2", passing("50ms"));
    std::map<int, std::pair<std::string, std::string>> runs;
    for (const int jobs : {1, 3}) {
        const auto r = run_command(kTz2sim + " run -j " + std::to_string(jobs) + " --coverage-summary " +
                                   d.path + "/cov.txt --junit " + d.path + "/report.xml " + d.path +
                                   "/*.tz2 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        runs[jobs] = {d.read("cov.txt"), without_times(d.read("report.xml"))};
        EXPECT_THAT(runs[jobs].second, HasSubstr("coverage.")) << r.output;
        EXPECT_THAT(runs[jobs].first, HasSubstr("commands written          1 of 46: R")) << runs[jobs].first;
        EXPECT_THAT(runs[jobs].first, HasSubstr("events read               1 of 33: 5")) << runs[jobs].first;
    }
    EXPECT_EQ(runs[1].first, runs[3].first);
    EXPECT_EQ(runs[1].second, runs[3].second);
}

TEST(ParallelRun, LineCoverageIsRefusedWithManyAtATime) {
    const auto r = run_command(kTz2sim + " run -j 2 --cpu arm --coverage /dev/null x.tz2 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, HasSubstr("--coverage is written by one process"));
}

TEST(ParallelRun, ARunKilledIsAFailureOfItsFileAndTheOthersStillRun) {
    TempDir d;
    const std::string slow = d.write("a_slow.tz2", "after 72000s\n");
    const std::string quick = d.write("b_quick.tz2", passing("20ms"));
    // The first child the run starts is the slow file's; it is killed as soon as it is there.
    const auto r = run_command(
        "sh -c '" + kTz2sim + " run -q -j 2 --junit " + d.path + "/r.xml " + slow + " " + quick +
        " & p=$!; c=; while [ -z \"$c\" ]; do c=$(cut -d\" \" -f1 /proc/$p/task/$p/children); done; "
        "kill $c; wait $p; echo status $?' 2>&1");
    EXPECT_THAT(r.output, HasSubstr(slow + ": FAILED: the run ended by signal"));
    EXPECT_THAT(r.output, HasSubstr(quick + ": passed"));
    EXPECT_THAT(r.output, HasSubstr("status 1"));
    EXPECT_THAT(d.read("r.xml"), HasSubstr("failures=\"1\""));
}

TEST(ParallelRun, BadJobCountsAreUsageErrors) {
    TempDir d;
    const std::string f = d.write("a.tz2", passing("20ms"));
    for (const std::string bad : {"0", "x", "-1"}) {
        const auto r = run_command(kTz2sim + " run -j " + bad + " " + f + " 2>&1");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_THAT(r.output, HasSubstr("-j needs")) << bad;
    }
}

TEST(Shards, TheShardsTogetherRunEveryFileOnceAndANewFileMovesNoOther) {
    TempDir d;
    std::multiset<std::string> all;
    for (int i = 0; i < 12; ++i) all.insert(d.write("s" + std::to_string(i) + ".tz2", passing("20ms")));
    const auto shards = [&](unsigned n) {
        std::map<std::string, unsigned> where;
        std::multiset<std::string> every;
        for (unsigned k = 1; k <= n; ++k) {
            const auto r = run_command(kTz2sim + " run -q -j 2 --shard " + std::to_string(k) + "/" +
                                       std::to_string(n) + " " + d.path + "/*.tz2");
            EXPECT_EQ(r.status, 0) << r.output;
            for (const std::string &f : ran(r.output)) {
                every.insert(f);
                where[f] = k;
            }
        }
        return std::pair{every, where};
    };
    const auto [every, before] = shards(3);
    EXPECT_EQ(every, all);
    // Not all in one part.
    std::set<unsigned> used;
    for (const auto &[f, k] : before) used.insert(k);
    EXPECT_GT(used.size(), 1u);

    all.insert(d.write("new_one.tz2", passing("20ms")));
    const auto [every2, after] = shards(3);
    EXPECT_EQ(every2, all);
    for (const auto &[f, k] : before) EXPECT_EQ(after.at(f), k) << f;

    // By base name: the same name elsewhere goes to the same part.
    EXPECT_EQ(tz2sim::shard_of("x/y/s3.tz2", 7), tz2sim::shard_of("s3.tz2", 7));
}

TEST(Shards, BazelsVariablesChooseThePartAndTheStatusFileIsTouched) {
    TempDir d;
    for (int i = 0; i < 8; ++i) d.write("b" + std::to_string(i) + ".tz2", passing("20ms"));
    for (int index = 0; index < 3; ++index) {
        const std::string status = d.path + "/status" + std::to_string(index);
        const auto env = run_command("TEST_TOTAL_SHARDS=3 TEST_SHARD_INDEX=" + std::to_string(index) +
                                     " TEST_SHARD_STATUS_FILE=" + status + " " + kTz2sim +
                                     " run -q " + d.path + "/*.tz2");
        const auto opt = run_command(kTz2sim + " run -q --shard " + std::to_string(index + 1) +
                                     "/3 " + d.path + "/*.tz2");
        EXPECT_EQ(env.status, 0) << env.output;
        EXPECT_EQ(ran(env.output), ran(opt.output)) << index;
        EXPECT_EQ(std::system(("test -f " + status).c_str()), 0) << "not touched: " << status;
    }
    struct Bad {
        std::string env, message;
    };
    for (const Bad &b : {Bad{"TEST_TOTAL_SHARDS=3 TEST_SHARD_INDEX=3", "TEST_SHARD_INDEX needs"},
                         Bad{"TEST_TOTAL_SHARDS=3", "TEST_SHARD_INDEX needs"},
                         Bad{"TEST_TOTAL_SHARDS=zero TEST_SHARD_INDEX=0", "TEST_TOTAL_SHARDS needs"}}) {
        const auto r = run_command(b.env + " " + kTz2sim + " run -q " + d.path + "/b0.tz2 2>&1");
        EXPECT_EQ(r.status, 2) << b.env;
        EXPECT_THAT(r.output, HasSubstr(b.message)) << b.env;
    }
    for (const std::string bad : {"0/3", "4/3", "1/0", "1-3", "x/3"}) {
        const auto r = run_command(kTz2sim + " run --shard " + bad + " " + d.path + "/b0.tz2 2>&1");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_THAT(r.output, HasSubstr("--shard needs K/N")) << bad;
    }
}

TEST(Shards, AnEmptyPartPassesAndWritesAnEmptyReport) {
    TempDir d;
    const std::string f = d.write("only.tz2", passing("20ms"));
    const unsigned mine = tz2sim::shard_of(f, 2);
    const std::string other = std::to_string(2 - mine);  // the K (1-based) of the other part
    const auto r = run_command(kTz2sim + " run --junit " + d.path + "/r.xml --shard " + other +
                               "/2 " + f + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("has none of the 1 files"));
    EXPECT_THAT(d.read("r.xml"), HasSubstr("tests=\"0\""));
}

TEST(Seeds, EachFileRunsOncePerSeedAndTheReportNamesTheSeed) {
    TempDir d;
    const std::string f = d.write("k.tz2", passing("20ms"));
    const auto r = run_command(kTz2sim + " run -j 2 --seeds 7..9 --junit " + d.path + "/r.xml " +
                               f + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string seed : {"7", "8", "9"}) {
        EXPECT_THAT(r.output, HasSubstr("== " + f + " (seed " + seed + ")"));
        EXPECT_THAT(d.read("r.xml"), HasSubstr("<testsuite name=\"" + f + " (seed " + seed + ")\""));
    }
    EXPECT_THAT(r.output, HasSubstr("3 of 3 scenarios passed"));
    for (const std::string &bad : std::vector<std::string>{"--seeds 9..7", "--seeds a..b", "--seed 1 --seeds 1..2",
                                  "--seeds 1..2 --vcd " + d.path + "/t.vcd"}) {
        const auto u = run_command(kTz2sim + " run " + bad + " " + f + " 2>&1");
        EXPECT_EQ(u.status, 2) << bad;
        EXPECT_THAT(u.output, HasSubstr("--seed")) << bad;
    }
}

// A JUnit reader's totals and suite names of a report.
std::string junitparser_view(const std::string &report) {
    const auto r = run_command(
        "/usr/bin/python3 -c \"import sys\nfrom junitparser import JUnitXml\n"
        "x = JUnitXml.fromfile(sys.argv[1])\nt = f = e = 0\nnames = []\n"
        "for s in x:\n    t += s.tests; f += s.failures; e += s.errors; names.append(s.name)\n"
        "print(t, f, e, x.tests, x.failures, x.errors)\nprint(sorted(names) == names, len(names))\n"
        "print(*sorted(names))\" " + report + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

TEST(JUnitMerge, TheShardsReportsMergeIntoTheWholeRunsCounts) {
    TempDir d;
    for (int i = 0; i < 7; ++i) d.write("m" + std::to_string(i) + ".tz2", passing("20ms"));
    d.write("m_fails.tz2", "set tamper high\nexpect pin TAMPER low within 1ms\n");
    d.write("m_broken.tz2", "at 1s relase 5\n");
    run_command(kTz2sim + " run -q --junit " + d.path + "/whole.xml " + d.path + "/*.tz2");
    std::string inputs;
    for (int k = 1; k <= 3; ++k) {
        const std::string part = d.path + "/part" + std::to_string(k) + ".xml";
        run_command(kTz2sim + " run -q --junit " + part + " --shard " + std::to_string(k) +
                    "/3 " + d.path + "/*.tz2");
        inputs += " " + part;
    }
    const auto m = run_command(kTz2sim + " junit merge " + d.path + "/merged.xml" + inputs + " 2>&1");
    ASSERT_EQ(m.status, 0) << m.output;
    const std::string merged = junitparser_view(d.path + "/merged.xml");
    // Totals: the sum of the suites, and the whole run's: 2 checks x 7, 1 failure, 1 error.
    EXPECT_THAT(merged, HasSubstr("16 1 1 16 1 1\nTrue 9\n"));
    EXPECT_EQ(merged, junitparser_view(d.path + "/whole.xml"));

    const std::string junk = d.write("junk.xml", "<html></html>\n");
    const auto bad = run_command(kTz2sim + " junit merge " + d.path + "/out.xml " + junk + " 2>&1");
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.output, HasSubstr("not a JUnit report"));
    const auto missing = run_command(kTz2sim + " junit merge " + d.path + "/out.xml " + d.path + "/none.xml 2>&1");
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.output, HasSubstr("cannot read"));
}

}  // namespace
