#include "gtkwave.h"

#include <array>

#include "output_files.h"
#include "vcd_writer.h"

namespace tz2sim {

namespace {

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Which group a line is in; the order of the titles is the order shown.
constexpr std::array<const char *, 7> kTitles = {
    "keypad and I2C", "Wiegand in", "Wiegand out", "intercom and bell",
    "outputs",        "switches",   "other lines"};

std::size_t group_of(const std::string &n) {
    if (starts(n, "KP_") || starts(n, "KEYPAD") || starts(n, "I2C_")) return 0;
    if (n == "XIN0" || n == "XIN1") return 1;
    if (starts(n, "WIEG_OUT")) return 2;
    if (n == "HOOK" || starts(n, "ITC_") || starts(n, "BELL")) return 3;
    // The outputs the commands switch, the power switches, and the spare
    // port pins the load sets.
    if (starts(n, "OUT_") || starts(n, "USB_PWR") || n == "RF_PWR" || starts(n, "GPC") ||
        starts(n, "GPH"))
        return 4;
    if (n == "TAMPER" || n == "BRACKET_TAMPER") return 5;
    return 6;
}

// Trace flags of the save file: a one-bit wire drawn in binary, right
// justified; a group's opening and closing comment lines.
constexpr const char *kWire = "@28";
constexpr const char *kGroupBegin = "@800200";
constexpr const char *kGroupEnd = "@1000200";

}  // namespace

std::vector<TraceGroup> trace_groups(const std::vector<std::string> &names) {
    std::vector<TraceGroup> groups(kTitles.size());
    for (std::size_t i = 0; i < kTitles.size(); ++i) groups[i].title = kTitles[i];
    for (const std::string &n : names) {
        const std::string v = vcd_signal_name(n);
        groups[group_of(v)].names.push_back(v);
    }
    std::erase_if(groups, [](const TraceGroup &g) { return g.names.empty(); });
    return groups;
}

std::string gtkwave_save_file(const std::string &dump, const std::vector<std::string> &names) {
    std::string o = "[*] tz2sim: the board's lines in groups\n";
    o += "[dumpfile] \"" + dump + "\"\n";
    o += "[timestart] 0\n[size] 1400 900\n[sst_width] 220\n[signals_width] 220\n";
    for (const TraceGroup &g : trace_groups(names)) {
        o += std::string(kGroupBegin) + "\n-" + g.title + "\n" + kWire + "\n";
        for (const std::string &n : g.names) o += std::string(kVcdScope) + "." + n + "\n";
        o += std::string(kGroupEnd) + "\n-" + g.title + "\n";
    }
    return o;
}

std::string gtkwave_path_for(const std::string &vcd_path) {
    return with_extension(vcd_path, ".gtkw");
}

}  // namespace tz2sim
