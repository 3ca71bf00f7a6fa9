// JUnit XML, as CI systems read it: a test suite per scenario file and a test
// case per expectation; a file that did not parse is one errored test case.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "behaviour_coverage.h"

namespace tz2sim {

// One expectation's verdict, or a failure that belongs to no expectation (the
// module did not load, a statement could not be carried out, a model error).
struct CheckResult {
    int line = 0;           // 0: not from a line of the file
    std::string statement;  // the source text, or what failed: "(module load)"
    bool passed = false;
    double at = 0;        // simulated seconds at the verdict
    std::string message;  // failed: "expected ..., instead ..."
    std::string detail;   // failed: the report as the run printed it
};

struct CaseResult {
    std::string name;  // the scenario's name
    std::string file;
    double seconds = 0;                 // wall time
    double simulated = 0;               // simulated seconds
    std::vector<std::string> failures;  // one message each, as printed
    std::vector<CheckResult> checks;    // in the order of their lines
    std::string error;                  // the file did not parse
    std::string output;                 // the timeline
    // More of the suite's properties, after its simulated time.
    std::vector<std::pair<std::string, std::string>> properties;
    BehaviourCoverage coverage;  // what of the device's interface the run touched
    std::string seed;                   // under --seeds: the run's seed
};

// Text as XML 1.0 takes it: markup escaped; bytes that are not UTF-8 and
// characters XML has no place for written as "\xNN" so the report stays
// well-formed whatever a scenario or a process read.
std::string xml_text(const std::string &s, bool attribute);

std::string junit_xml(const std::vector<CaseResult> &files, const std::string &name = "tz2sim");
bool write_junit(const std::string &path, const std::vector<CaseResult> &files);

// Reports (of a suite's shards) as one: the counts summed, the suites by
// name (then in the order given). nullopt and `why` when one cannot be read
// or is no JUnit report.
std::optional<std::string> merge_junit(const std::vector<std::string> &paths, std::string &why);

}  // namespace tz2sim
