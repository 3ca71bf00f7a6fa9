#include "waveform_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "junit.h"
#include "time_text.h"

namespace tz2sim {

namespace {

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool busy(const std::string &name) {
    return starts(name, "I2C_") || starts(name, "KP_ROW") || starts(name, "KP_COL");
}

// "OUT_R (GPG0) 1", "GPC7 0", "expander KP_IND2 0": a line's change.
bool line_change(const std::string &text) {
    std::string t = text;
    if (starts(t, "expander ")) t.erase(0, 9);
    if (t.size() < 3 || (t.back() != '0' && t.back() != '1') || t[t.size() - 2] != ' ') return false;
    t.resize(t.size() - 2);
    if (const auto open = t.find(" ("); open != std::string::npos && t.back() == ')') t.resize(open);
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The picture's layout, in pixels.
constexpr double kWidth = 1200, kLabel = 160, kPlot = 1000;
constexpr double kTop = 54, kRow = 24, kHigh = 5, kLow = 19, kMarkRow = 15;
// Past this many happenings the picture says how many more there were.
constexpr std::size_t kMostMarks = 200;

}  // namespace

WaveformPicture::WaveformPicture(const std::vector<std::string> &names) {
    for (const auto &n : names) waves_.push_back({n, !busy(n), 1, {}});
}

void WaveformPicture::level(std::size_t signal, sim::Time t, int level) {
    if (signal >= waves_.size() || !waves_[signal].drawn) return;
    Wave &w = waves_[signal];
    if (t == 0 && w.changes.empty()) {
        w.start = level != 0;
        return;
    }
    w.changes.push_back({t, level != 0});
}

void WaveformPicture::happening(const std::string &timeline_line) {
    char *end = nullptr;
    const double seconds = std::strtod(timeline_line.c_str(), &end);
    if (end == timeline_line.c_str()) return;
    std::string text(end);
    text.erase(0, text.find_first_not_of(' '));
    // Failures come through failure().
    if (text.empty() || line_change(text) || starts(text, "FAILED line ")) return;
    marks_.push_back({static_cast<sim::Time>(std::llround(seconds * 1e9)), text});
}

std::string WaveformPicture::svg(const std::string &title, sim::Time end) const {
    end = std::max<sim::Time>(end, 1);
    const auto x = [&](sim::Time t) {
        return kLabel + kPlot * static_cast<double>(std::clamp<sim::Time>(t, 0, end)) /
                            static_cast<double>(end);
    };
    std::vector<const Wave *> shown;
    for (const Wave &w : waves_)
        if (w.drawn && std::any_of(w.changes.begin(), w.changes.end(),
                                   [&](const sim::LevelChange &c) { return c.level != w.start; }))
            shown.push_back(&w);
    std::vector<Mark> sorted = marks_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Mark &a, const Mark &b) { return a.time < b.time; });
    const std::size_t marks = std::min(sorted.size(), kMostMarks);
    const double waves_bottom = kTop + kRow * static_cast<double>(shown.size());
    const double marks_top = waves_bottom + 16;
    const double height = marks_top + kMarkRow * static_cast<double>(marks + 1) + 10;

    std::string o;
    o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"monospace\" font-size=\"11\">\n";
    o += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    o += "<text x=\"8\" y=\"18\" font-size=\"13\">" + xml_text(title, false) + "</text>\n";

    // The time axis: steps of 1, 2 or 5 times a power of ten, at most ten of them.
    sim::Time step = 1;
    for (sim::Time p = 1;; p *= 10) {
        if (end / p <= 10) { step = p; break; }
        if (end / (2 * p) <= 10) { step = 2 * p; break; }
        if (end / (5 * p) <= 10) { step = 5 * p; break; }
    }
    o += "<g stroke=\"#dddddd\">\n";
    for (sim::Time t = 0; t <= end; t += step)
        o += "<line x1=\"" + num(x(t)) + "\" y1=\"" + num(kTop - 10) + "\" x2=\"" + num(x(t)) +
             "\" y2=\"" + num(waves_bottom) + "\"/>\n";
    o += "</g>\n<g fill=\"#666666\" text-anchor=\"middle\">\n";
    for (sim::Time t = 0; t <= end; t += step)
        o += "<text x=\"" + num(x(t)) + "\" y=\"" + num(kTop - 14) + "\">" + format_time(t) +
             "</text>\n";
    o += "</g>\n";

    // One row per line that changed: its name, then its level over time. A
    // stretch of changes within half a pixel is drawn as one stroke.
    for (std::size_t r = 0; r < shown.size(); ++r) {
        const Wave &w = *shown[r];
        const double top = kTop + kRow * static_cast<double>(r);
        const auto y = [&](int level) { return num(top + (level ? kHigh : kLow)); };
        o += "<text x=\"8\" y=\"" + num(top + 16) + "\">" + xml_text(w.name, false) + "</text>\n";
        std::string d = "M" + num(kLabel) + " " + y(w.start);
        int cur = w.start;
        for (std::size_t i = 0; i < w.changes.size();) {
            const double px = std::round(x(w.changes[i].time) * 2) / 2;
            bool both = false;
            int last = cur;
            for (; i < w.changes.size() && std::round(x(w.changes[i].time) * 2) / 2 == px; ++i) {
                both = both || w.changes[i].level != last;
                last = w.changes[i].level;
            }
            if (!both && last == cur) continue;
            d += " H" + num(px);
            if (last == cur)  // there and back within the stroke
                d += " V" + y(!cur) + " V" + y(cur);
            else
                d += " V" + y(last);
            cur = last;
        }
        d += " H" + num(kLabel + kPlot);
        o += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.2\"/>\n";
    }

    // The happenings, one row each, marked at their time.
    for (std::size_t i = 0; i < marks; ++i) {
        const Mark &m = sorted[i];
        const double mx = x(m.time);
        const double my = marks_top + kMarkRow * static_cast<double>(i);
        const char *colour = starts(m.text, "FAILED") || starts(m.text, "BOARD RESET") ||
                                     starts(m.text, "model error")
                                 ? "#c00000"
                             : starts(m.text, "ok: ") ? "#007000"
                                                      : "#333333";
        const bool right = mx > kLabel + kPlot * 0.6;
        o += "<line x1=\"" + num(mx) + "\" y1=\"" + num(kTop - 10) + "\" x2=\"" + num(mx) +
             "\" y2=\"" + num(my - 4) + "\" stroke=\"" + colour + "\" stroke-opacity=\"0.25\"/>\n";
        o += "<circle cx=\"" + num(mx) + "\" cy=\"" + num(my - 4) + "\" r=\"2.5\" fill=\"" + colour +
             "\"/>\n";
        o += "<text x=\"" + num(right ? mx - 6 : mx + 6) + "\" y=\"" + num(my) + "\" fill=\"" +
             colour + "\"" + (right ? " text-anchor=\"end\"" : "") + ">" +
             xml_text(at_text(m.time) + "  " + m.text, false) + "</text>\n";
    }
    if (sorted.size() > marks)
        o += "<text x=\"" + num(kLabel) + "\" y=\"" +
             num(marks_top + kMarkRow * static_cast<double>(marks)) + "\" fill=\"#666666\">... and " +
             std::to_string(sorted.size() - marks) + " more in the timeline</text>\n";
    o += "</svg>\n";
    return o;
}

}  // namespace tz2sim
