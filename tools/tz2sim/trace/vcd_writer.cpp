#include "vcd_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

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

void VcdStream::change(std::size_t signal, sim::Time t, int level) {
    if (tap_) tap_(signal, t, level);
    // A change late for a step already written goes to the first step not written yet.
    const std::int64_t step = std::max(t / kVcdStep, written_before_);
    if (step == 0 && !started_) {
        start_[signal] = level != 0;
        return;
    }
    Pending &q = pending_[signal];
    if (q.empty()) active_.push_back({step, static_cast<std::uint32_t>(signal)});
    q.changes.emplace_back(step, level != 0);
}

void VcdStream::write_start() {
    started_ = true;
    level_ = start_;
    step_level_.assign(ids_.size(), 0);
    out_ << "#0\n";
    for (std::size_t i = 0; i < ids_.size(); ++i) out_ << level_[i] << ids_[i] << "\n";
}

namespace {
// "00" to "99".
constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace

char *VcdStream::stamp(char *w, std::int64_t step) {
    constexpr std::int64_t kLow = 100000000;
    const std::int64_t high = step / kLow;
    std::uint32_t low = static_cast<std::uint32_t>(step % kLow), was = stamp_low_;
    // The first ten simulated seconds: no digits above the last eight.
    if (high == 0) return std::to_chars(w, w + 8, low).ptr;
    const bool all = high != stamp_high_;
    if (all) {
        stamp_high_ = high;
        stamp_high_len_ = static_cast<int>(
            std::to_chars(stamp_high_text_, stamp_high_text_ + sizeof stamp_high_text_, high).ptr -
            stamp_high_text_);
    }
    stamp_low_ = low;
    // The eight low digits by pairs from the right, up to the last pair that changed.
    for (int i = 3; i >= 0; --i) {
        const std::uint32_t pair = low % 100;
        stamp_low_text_[2 * i] = kPairs[2 * pair];
        stamp_low_text_[2 * i + 1] = kPairs[2 * pair + 1];
        low /= 100;
        was /= 100;
        if (low == was && !all) break;
    }
    // Fixed-size copies (the room a step has covers them); the next
    // characters written overwrite what lies past the digits.
    std::memcpy(w, stamp_high_text_, 16);
    w += stamp_high_len_;
    std::memcpy(w, stamp_low_text_, 8);
    return w + 8;
}

// Writes "0<id>\n" or "1<id>\n" at w; returns the end.
char *VcdStream::write_level(char *w, std::uint32_t signal, int v) const {
    *w++ = static_cast<char>('0' + v);
    const std::string &id = ids_[signal];
    if (id.size() <= 2) {  // up to 8836 signals: two bytes, the second perhaps the NUL
        std::memcpy(w, id.data(), 2);
        w += id.size();
    } else {
        w = std::copy(id.begin(), id.end(), w);
    }
    *w++ = '\n';
    return w;
}

bool VcdStream::settle(std::size_t k) {
    Head &h = active_[k];
    Pending &q = pending_[h.signal];
    if (!q.empty()) {
        h.first = q.first();
        return false;
    }
    q.changes.clear();
    q.head = 0;
    h = active_.back();
    active_.pop_back();
    return true;
}

std::size_t VcdStream::write_run(std::size_t used, std::size_t k, std::int64_t limit,
                                 std::size_t per_signal) {
    Head &h = active_[k];
    const std::uint32_t i = h.signal;
    Pending &q = pending_[i];
    while (!q.empty() && q.first() < limit) {
        const std::int64_t step = q.first();
        const int v = q.take(step);
        // A step that ends where the signal already was writes nothing.
        if (level_[i] == v) continue;
        level_[i] = v;
        if (buf_.size() < used + 24 + per_signal)
            buf_.resize(std::max(used + 24 + per_signal, 2 * buf_.size()));
        char *w = buf_.data() + used;
        *w++ = '#';
        w = stamp(w, step);
        *w++ = '\n';
        w = write_level(w, i, v);
        used = static_cast<std::size_t>(w - buf_.data());
        last_ = step;
    }
    settle(k);
    return used;
}

void VcdStream::write_steps(std::int64_t before) {
    if (!started_) write_start();
    std::size_t used = 0;
    const std::size_t per_signal = ids_.empty() ? 0 : ids_.back().size() + 2;
    for (;;) {
        // The earliest first step, and the earliest of the others'.
        std::int64_t step = INT64_MAX, second = INT64_MAX;
        std::size_t first_k = 0;
        for (std::size_t k = 0; k < active_.size(); ++k) {
            const std::int64_t f = active_[k].first;
            if (f < step) {
                second = step;
                step = f;
                first_k = k;
            } else if (f < second) {
                second = f;
            }
        }
        if (step >= before) break;
        if (second > step) {
            // One signal alone: its steps up to the others' first are written
            // in a row, with no scan between them.
            used = write_run(used, first_k, std::min(second, before), per_signal);
            continue;
        }
        // Every signal with a change in this step; within it the last level wins.
        for (std::size_t k = 0; k < active_.size();) {
            Head &h = active_[k];
            if (h.first != step) {
                ++k;
                continue;
            }
            step_level_[h.signal] = pending_[h.signal].take(step);
            touched_.push_back(h.signal);
            if (!settle(k)) ++k;
        }
        if (touched_.size() > 1) std::sort(touched_.begin(), touched_.end());
        // Room for the stamp and a line per signal, written through a pointer.
        const std::size_t need = used + 24 + touched_.size() * per_signal;
        if (buf_.size() < need) buf_.resize(std::max(need, 2 * buf_.size()));
        char *const mark = buf_.data() + used;
        char *w = mark;
        *w++ = '#';
        w = stamp(w, step);
        *w++ = '\n';
        bool any = false;
        for (std::uint32_t i : touched_) {
            const int v = step_level_[i];
            // A step that ends where a signal already was writes nothing.
            if (level_[i] == v) continue;
            level_[i] = v;
            w = write_level(w, i, v);
            any = true;
        }
        touched_.clear();
        if (any) {
            used = static_cast<std::size_t>(w - buf_.data());
            last_ = step;
        } else {
            used = static_cast<std::size_t>(mark - buf_.data());
        }
    }
    // What stays pending moves to the front of its vector, so none grows for good.
    for (const Head &h : active_) {
        Pending &q = pending_[h.signal];
        if (q.head > 0 && q.head * 2 >= q.changes.size()) {
            q.changes.erase(q.changes.begin(),
                            q.changes.begin() + static_cast<std::ptrdiff_t>(q.head));
            q.head = 0;
        }
    }
    out_.write(buf_.data(), static_cast<std::streamsize>(used));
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
