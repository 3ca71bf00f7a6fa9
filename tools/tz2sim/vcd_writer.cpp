#include "vcd_writer.h"

#include <algorithm>
#include <map>

namespace tz2sim {

namespace {

std::string identifier(std::size_t i) {
    // Printable ASCII from '!' to '~', more characters for more signals.
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + i % 94));
        i /= 94;
    } while (i != 0);
    return id;
}

std::string safe_name(const std::string &name) {
    std::string s;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/';
        s.push_back(ok ? c : '_');
    }
    return s.empty() ? "_" : s;
}

}  // namespace

void write_vcd(std::ostream &out, const std::vector<VcdSignal> &signals, sim::Time end,
               const std::string &comment) {
    out << "$version tz2sim virtual terminal $end\n";
    if (!comment.empty()) out << "$comment\n  " << comment << "\n$end\n";
    out << "$timescale 100 ns $end\n";
    out << "$scope module tz2 $end\n";
    for (std::size_t i = 0; i < signals.size(); ++i)
        out << "$var wire 1 " << identifier(i) << " " << safe_name(signals[i].name) << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";

    // Value per signal per step: within one step the last level wins, and a
    // step that ends where the signal already was writes nothing.
    std::map<std::int64_t, std::vector<std::pair<std::size_t, int>>> steps;
    std::vector<int> level(signals.size(), 1);
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const auto &ch = signals[i].changes;
        if (!ch.empty()) level[i] = ch.front().level != 0;
        for (std::size_t k = 1; k < ch.size(); ++k) {
            const std::int64_t step = ch[k].time / kVcdStep;
            // What happens within the first step is the initial value.
            if (step == 0)
                level[i] = ch[k].level != 0;
            else
                steps[step].emplace_back(i, ch[k].level != 0);
        }
    }
    out << "#0\n";
    for (std::size_t i = 0; i < signals.size(); ++i) out << level[i] << identifier(i) << "\n";
    std::int64_t last = 0;
    for (auto &[step, list] : steps) {
        std::map<std::size_t, int> final_level;
        for (auto &[i, v] : list) final_level[i] = v;
        std::string block;
        for (auto &[i, v] : final_level) {
            if (level[i] == v) continue;
            level[i] = v;
            block += std::to_string(v) + identifier(i) + "\n";
        }
        if (block.empty()) continue;
        out << "#" << step << "\n" << block;
        last = step;
    }
    const std::int64_t tail =
        std::max<std::int64_t>(last, end / kVcdStep) + kVcdIdleTail / kVcdStep;
    out << "#" << tail << "\n";
}

}  // namespace tz2sim
