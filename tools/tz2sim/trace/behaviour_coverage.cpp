#include "behaviour_coverage.h"

#include <algorithm>

#include "tz2/tz2_keypad.h"

namespace tz2sim {

namespace {

#define TZ2_COVERAGE_ITEM(c) c,

std::string chars(const std::vector<char> &all, const std::set<char> &seen, bool want) {
    std::string s;
    for (char c : all)
        if (seen.count(c) == static_cast<std::size_t>(want)) s += c;
    return s;
}

std::string join(const std::set<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

std::string join(const std::set<int> &v) {
    std::string s;
    for (int x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
}

std::string of(std::size_t seen, std::size_t all) {
    return std::to_string(seen) + " of " + std::to_string(all);
}

std::size_t count_in(const std::vector<char> &all, const std::set<char> &seen) {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](char c) { return seen.count(c) != 0; }));
}

}  // namespace

const std::vector<char> &device_commands() {
    static const std::vector<char> v = {TZ2_COMMANDS(TZ2_COVERAGE_ITEM)};
    return v;
}

const std::vector<char> &device_events() {
    static const std::vector<char> v = [] {
        std::vector<char> e;
        for (const char *k = TZ2_KEYMAP; *k != 0; ++k) e.push_back(*k);
        for (char c : {TZ2_EVENTS(TZ2_COVERAGE_ITEM)}) e.push_back(c);
        return e;
    }();
    return v;
}

const std::vector<std::string> &load_steps() {
    static const std::vector<std::string> v = {"request_irq", "set_external_irq",
                                               "devfs_register_chrdev", "kernel_thread"};
    return v;
}

void BehaviourCoverage::wrote(const std::string &bytes) {
    const std::vector<char> &all = device_commands();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (std::find(all.begin(), all.end(), c) == all.end()) continue;
        commands.insert(c);
        if (c == TZ2_CMD_LCD) i += 4;
    }
}

void BehaviourCoverage::merge(const BehaviourCoverage &o) {
    commands.insert(o.commands.begin(), o.commands.end());
    events.insert(o.events.begin(), o.events.end());
    ioctl_results.insert(o.ioctl_results.begin(), o.ioctl_results.end());
    errors.insert(o.errors.begin(), o.errors.end());
    load_failures.insert(o.load_failures.begin(), o.load_failures.end());
    formats_in.insert(o.formats_in.begin(), o.formats_in.end());
    formats_read.insert(o.formats_read.begin(), o.formats_read.end());
    intercom_ids.insert(o.intercom_ids.begin(), o.intercom_ids.end());
}

std::vector<std::pair<std::string, std::string>> coverage_properties(const BehaviourCoverage &c) {
    const auto &cmds = device_commands();
    const auto &evs = device_events();
    std::set<std::string> steps;
    for (const std::string &f : c.load_failures) steps.insert(f.substr(0, f.find('(')));
    return {
        {"coverage.commands", of(count_in(cmds, c.commands), cmds.size())},
        {"coverage.commands.written", chars(cmds, c.commands, true)},
        {"coverage.commands.not_written", chars(cmds, c.commands, false)},
        {"coverage.events", of(count_in(evs, c.events), evs.size())},
        {"coverage.events.read", chars(evs, c.events, true)},
        {"coverage.events.not_read", chars(evs, c.events, false)},
        {"coverage.ioctl_results", join(c.ioctl_results)},
        {"coverage.error_returns", join(c.errors)},
        {"coverage.load_steps_failed", of(steps.size(), load_steps().size())},
        {"coverage.load_steps_failed.list", join(c.load_failures)},
        {"coverage.wiegand_formats.presented", join(c.formats_in)},
        {"coverage.wiegand_formats.read", join(c.formats_read)},
        {"coverage.intercom_ids", join(c.intercom_ids)},
    };
}

std::string coverage_summary(const BehaviourCoverage &c) {
    const auto &cmds = device_commands();
    const auto &evs = device_events();
    std::set<std::string> steps;
    for (const std::string &f : c.load_failures) steps.insert(f.substr(0, f.find('(')));
    std::string not_failed;
    for (const std::string &s : load_steps())
        if (steps.count(s) == 0) not_failed += (not_failed.empty() ? "" : " ") + s;
    const auto with = [](const std::string &count, const std::string &list) {
        return list.empty() ? count : count + ": " + list;
    };
    const auto row = [](const std::string &name, const std::string &value) {
        std::string s = "  " + name;
        s.resize(std::max<std::size_t>(s.size() + 1, 28), ' ');
        return s + (value.empty() ? "-" : value) + "\n";
    };
    std::string o = "behaviour coverage\n";
    o += row("commands written",
             with(of(count_in(cmds, c.commands), cmds.size()), chars(cmds, c.commands, true)));
    o += row("commands not written", chars(cmds, c.commands, false));
    o += row("events read",
             with(of(count_in(evs, c.events), evs.size()), chars(evs, c.events, true)));
    o += row("events not read", chars(evs, c.events, false));
    o += row("ioctl results", join(c.ioctl_results));
    o += row("error returns", join(c.errors));
    o += row("load steps failed",
             with(of(steps.size(), load_steps().size()), join(c.load_failures)));
    o += row("load steps not failed", not_failed);
    o += row("Wiegand formats presented", join(c.formats_in));
    o += row("Wiegand formats read", join(c.formats_read));
    o += row("intercom IDs", join(c.intercom_ids));
    return o;
}

}  // namespace tz2sim
