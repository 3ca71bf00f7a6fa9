// JUnit XML, as CI systems read it: one test case per scenario file.
#pragma once

#include <string>
#include <vector>

namespace tz2sim {

struct CaseResult {
    std::string name;  // the scenario's name
    std::string file;
    double seconds = 0;                 // wall time
    double simulated = 0;               // simulated seconds
    std::vector<std::string> failures;  // one message each
    std::string error;                  // the file did not parse
    std::string output;                 // the timeline
};

std::string junit_xml(const std::vector<CaseResult> &cases, const std::string &suite = "tz2sim");
bool write_junit(const std::string &path, const std::vector<CaseResult> &cases);

}  // namespace tz2sim
