#include "vcd_writer.h"

#include <algorithm>
#include <charconv>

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

}  // namespace

std::string vcd_signal_name(const std::string &name) {
    std::string s;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/';
        s.push_back(ok ? c : '_');
    }
    return s.empty() ? "_" : s;
}

VcdStream::VcdStream(std::ostream &out, const std::vector<std::string> &names,
                     const std::string &comment)
    : out_(out), start_(names.size(), 1), pending_(names.size()) {
    out_ << "$version tz2sim virtual terminal $end\n";
    if (!comment.empty()) out_ << "$comment\n  " << comment << "\n$end\n";
    out_ << "$timescale 100 ns $end\n";
    out_ << "$scope module " << kVcdScope << " $end\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        ids_.push_back(identifier(i));
        out_ << "$var wire 1 " << ids_[i] << " " << vcd_signal_name(names[i]) << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
}

namespace {
// The heap's order: the earliest step on top, then the lowest signal.
struct Later {
    bool operator()(const std::pair<std::int64_t, std::uint32_t> &a,
                    const std::pair<std::int64_t, std::uint32_t> &b) const {
        return a > b;
    }
};
constexpr Later later;
}  // namespace

void VcdStream::schedule(std::uint32_t signal) {
    heads_.emplace_back(pending_[signal].front().first, signal);
    std::push_heap(heads_.begin(), heads_.end(), later);
}

void VcdStream::change(std::size_t signal, sim::Time t, int level) {
    if (tap_) tap_(signal, t, level);
    // A change late for a step already written goes to the first step not written yet.
    const std::int64_t step = std::max(t / kVcdStep, written_before_);
    if (step == 0 && !started_) {
        start_[signal] = level != 0;
        return;
    }
    auto &q = pending_[signal];
    q.emplace_back(step, level != 0);
    if (q.size() == 1) schedule(static_cast<std::uint32_t>(signal));
}

void VcdStream::write_start() {
    started_ = true;
    level_ = start_;
    out_ << "#0\n";
    for (std::size_t i = 0; i < ids_.size(); ++i) out_ << level_[i] << ids_[i] << "\n";
}

// The step's number in decimal: steps grow by a little each time, so the
// digits of the last one are carried forward rather than converted again.
void VcdStream::stamp(std::int64_t step) {
    const std::int64_t d = step - stamp_step_;
    if (d < 0 || d >= 1000000 || stamp_len_ == 0) {
        const auto r = std::to_chars(stamp_, stamp_ + sizeof stamp_, step);
        stamp_len_ = static_cast<int>(r.ptr - stamp_);
    } else {
        std::int64_t carry = d;
        for (int i = stamp_len_ - 1; carry != 0 && i >= 0; --i) {
            const std::int64_t v = (stamp_[i] - '0') + carry % 10;
            carry = carry / 10 + (v >= 10);
            stamp_[i] = static_cast<char>('0' + (v >= 10 ? v - 10 : v));
        }
        if (carry != 0) {  // more digits: convert afresh
            const auto r = std::to_chars(stamp_, stamp_ + sizeof stamp_, step);
            stamp_len_ = static_cast<int>(r.ptr - stamp_);
        }
    }
    stamp_step_ = step;
}

void VcdStream::write_steps(std::int64_t before) {
    if (!started_) write_start();
    buf_.clear();
    while (!heads_.empty() && heads_.front().first < before) {
        const std::int64_t step = heads_.front().first;
        // Every signal with a change in this step; within it the last level wins.
        while (!heads_.empty() && heads_.front().first == step) {
            std::pop_heap(heads_.begin(), heads_.end(), later);
            touched_.push_back(heads_.back().second);
            heads_.pop_back();
        }
        if (touched_.size() > 1) std::sort(touched_.begin(), touched_.end());
        // Room for the stamp and a line per signal, written through a pointer.
        const std::size_t mark = buf_.size();
        buf_.resize(mark + 24 + touched_.size() * (ids_.back().size() + 2));
        char *w = buf_.data() + mark;
        stamp(step);
        *w++ = '#';
        w = std::copy(stamp_, stamp_ + stamp_len_, w);
        *w++ = '\n';
        bool any = false;
        for (std::uint32_t i : touched_) {
            auto &q = pending_[i];
            int v = 0;
            for (; !q.empty() && q.front().first == step; q.pop_front()) v = q.front().second;
            if (!q.empty()) schedule(i);
            // A step that ends where a signal already was writes nothing.
            if (level_[i] == v) continue;
            level_[i] = v;
            *w++ = static_cast<char>('0' + v);
            w = std::copy(ids_[i].begin(), ids_[i].end(), w);
            *w++ = '\n';
            any = true;
        }
        touched_.clear();
        buf_.resize(any ? static_cast<std::size_t>(w - buf_.data()) : mark);
        if (any) last_ = step;
    }
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    written_before_ = std::max(written_before_, before);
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
