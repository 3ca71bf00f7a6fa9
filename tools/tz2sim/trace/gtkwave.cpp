#include "gtkwave.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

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
// The window's size, and the width its wave area has of it (without the
// signal tree and the names).
constexpr int kWidth = 1400, kHeight = 900, kTreeWidth = 220, kNamesWidth = 220;
constexpr int kWaveWidth = kWidth - kTreeWidth - kNamesWidth - 40;  // the scroll bar, the edges
// GTKWave's named markers, all unset.
constexpr int kNamedMarkers = 26;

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

std::string gtkwave_save_file(const std::string &dump, const std::vector<std::string> &names,
                              sim::Time end) {
    std::string o = "[*] tz2sim: the board's lines in groups\n";
    o += "[dumpfile] \"" + dump + "\"\n";
    o += "[timestart] 0\n[size] " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
         "\n[sst_width] " + std::to_string(kTreeWidth) + "\n[signals_width] " +
         std::to_string(kNamesWidth) + "\n";
    // The zoom: a pixel is 2^-zoom of the dump's time steps, so that the
    // whole run fills the wave area.
    const double steps = static_cast<double>(std::max<sim::Time>(end + kVcdIdleTail, kVcdStep)) /
                         static_cast<double>(kVcdStep);
    char zoom[48];
    std::snprintf(zoom, sizeof zoom, "*%.6f -1", -std::log2(steps / kWaveWidth));
    o += zoom;
    for (int i = 0; i < kNamedMarkers; ++i) o += " -1";
    o += "\n";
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
