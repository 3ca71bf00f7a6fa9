#include "junit.h"

#include <cstdio>
#include <fstream>

namespace tz2sim {

namespace {

std::string xml(const std::string &s) {
    std::string o;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            default:
                // XML 1.0 has no place for other control characters.
                if (u < 32 && c != '\n' && c != '\t')
                    o += "?";
                else
                    o.push_back(c);
        }
    }
    return o;
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

}  // namespace

std::string junit_xml(const std::vector<CaseResult> &cases, const std::string &suite) {
    std::size_t failures = 0, errors = 0;
    double total = 0;
    for (const auto &c : cases) {
        if (!c.error.empty())
            ++errors;
        else if (!c.failures.empty())
            ++failures;
        total += c.seconds;
    }
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o += "<testsuites name=\"" + xml(suite) + "\" tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
         "\" time=\"" + seconds(total) + "\">\n";
    o += "  <testsuite name=\"" + xml(suite) + "\" tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
         "\" skipped=\"0\" time=\"" + seconds(total) + "\">\n";
    for (const auto &c : cases) {
        o += "    <testcase name=\"" + xml(c.name) + "\" classname=\"" + xml(suite) + "\" file=\"" +
             xml(c.file) + "\" time=\"" + seconds(c.seconds) + "\">\n";
        o += "      <properties><property name=\"simulated_seconds\" value=\"" +
             seconds(c.simulated) + "\"/></properties>\n";
        if (!c.error.empty()) {
            o += "      <error message=\"" + xml(c.error.substr(0, c.error.find('\n'))) + "\">" +
                 xml(c.error) + "</error>\n";
        }
        if (!c.failures.empty()) {
            std::string all;
            for (const auto &f : c.failures) all += f + "\n";
            o += "      <failure message=\"" +
                 xml(c.failures.front().substr(0, c.failures.front().find('\n'))) +
                 "\" type=\"expectation\">" + xml(all) + "</failure>\n";
        }
        if (!c.output.empty()) o += "      <system-out>" + xml(c.output) + "</system-out>\n";
        o += "    </testcase>\n";
    }
    o += "  </testsuite>\n</testsuites>\n";
    return o;
}

bool write_junit(const std::string &path, const std::vector<CaseResult> &cases) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    out << junit_xml(cases);
    return static_cast<bool>(out);
}

}  // namespace tz2sim
