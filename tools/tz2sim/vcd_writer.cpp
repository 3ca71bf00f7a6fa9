#include "vcd_writer.h"

#include <algorithm>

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

VcdStream::VcdStream(std::ostream &out, const std::vector<std::string> &names,
                     const std::string &comment)
    : out_(out), start_(names.size(), 1), step_level_(names.size(), -1) {
    out_ << "$version tz2sim virtual terminal $end\n";
    if (!comment.empty()) out_ << "$comment\n  " << comment << "\n$end\n";
    out_ << "$timescale 100 ns $end\n";
    out_ << "$scope module tz2 $end\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        ids_.push_back(identifier(i));
        out_ << "$var wire 1 " << ids_[i] << " " << safe_name(names[i]) << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
}

void VcdStream::change(std::size_t signal, sim::Time t, int level) {
    const std::int64_t step = t / kVcdStep;
    if (step == 0 && !started_) {
        start_[signal] = level != 0;
        return;
    }
    pending_.push_back({step, seq_++, static_cast<std::uint32_t>(signal), level != 0});
}

void VcdStream::write_start() {
    started_ = true;
    level_ = start_;
    out_ << "#0\n";
    for (std::size_t i = 0; i < ids_.size(); ++i) out_ << level_[i] << ids_[i] << "\n";
}

void VcdStream::write_steps(std::int64_t before) {
    if (!started_) write_start();
    const auto ready = std::partition(pending_.begin(), pending_.end(),
                                      [before](const Change &c) { return c.step < before; });
    std::sort(pending_.begin(), ready, [](const Change &a, const Change &b) {
        return a.step != b.step ? a.step < b.step : a.seq < b.seq;
    });
    std::string block;
    for (auto it = pending_.begin(); it != ready;) {
        const std::int64_t step = it->step;
        for (; it != ready && it->step == step; ++it) {
            if (step_level_[it->signal] < 0) touched_.push_back(it->signal);
            step_level_[it->signal] = it->level;
        }
        // Signals in their order; a step that ends where a signal already was writes nothing.
        std::sort(touched_.begin(), touched_.end());
        block.clear();
        for (std::uint32_t i : touched_) {
            const int v = step_level_[i];
            step_level_[i] = -1;
            if (level_[i] == v) continue;
            level_[i] = v;
            block += static_cast<char>('0' + v);
            block += ids_[i];
            block += '\n';
        }
        touched_.clear();
        if (block.empty()) continue;
        out_ << "#" << step << "\n" << block;
        last_ = step;
    }
    pending_.erase(pending_.begin(), ready);
}

void VcdStream::flush(sim::Time upto) {
    const std::int64_t before = upto / kVcdStep;
    if (before > 0) write_steps(before);
}

void VcdStream::finish(sim::Time end) {
    write_steps(INT64_MAX);
    const std::int64_t tail =
        std::max<std::int64_t>(last_, end / kVcdStep) + kVcdIdleTail / kVcdStep;
    out_ << "#" << tail << "\n";
}

void write_vcd(std::ostream &out, const std::vector<VcdSignal> &signals, sim::Time end,
               const std::string &comment) {
    std::vector<std::string> names;
    for (const VcdSignal &s : signals) names.push_back(s.name);
    VcdStream v(out, names, comment);
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const auto &ch = signals[i].changes;
        if (ch.empty()) continue;
        v.initial(i, ch.front().level);
        for (std::size_t k = 1; k < ch.size(); ++k) v.change(i, ch[k].time, ch[k].level);
    }
    v.finish(end);
}

}  // namespace tz2sim
