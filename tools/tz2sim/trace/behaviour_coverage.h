// Which rows of the device's reference a run touched, from what the session
// saw: command bytes the driver took, event characters read, call results,
// load steps that failed, the Wiegand formats and intercom IDs that went
// through. Its rows come from the user header, the driver's own constants.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tz2sim {

struct BehaviourCoverage {
    std::set<char> commands;             // command bytes of writes the driver took
    std::set<char> events;               // event characters read ('[' for a frame)
    std::set<std::string> ioctl_results; // "0", "-EINVAL"
    std::set<std::string> errors;        // "read -EINTR", "open -EACCES"
    std::set<std::string> load_failures; // "request_irq(5)": a faulted step the load stopped at
    std::set<std::string> formats_in;    // formats of cards presented on the Wiegand input
    std::set<std::string> formats_read;  // formats of frames a process read
    std::set<int> intercom_ids;

    // The command bytes of `bytes` as the driver takes them: the four digits
    // after an "L" are its operand, not indicator commands.
    void wrote(const std::string &bytes);
    void merge(const BehaviourCoverage &o);
};

// Every command byte and event character of the device, in the header's order.
const std::vector<char> &device_commands();
const std::vector<char> &device_events();  // the keys first, then the other events
// The load steps a fault can be put on.
const std::vector<std::string> &load_steps();

// A text table: each group with what it has of all (commands, events, load
// steps) and the rows seen; the rows not seen for the groups with a whole.
std::string coverage_summary(const BehaviourCoverage &c);
// The same as name/value pairs for a JUnit report's properties.
std::vector<std::pair<std::string, std::string>> coverage_properties(const BehaviourCoverage &c);

}  // namespace tz2sim
