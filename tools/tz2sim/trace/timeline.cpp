#include "timeline.h"

#include "time_text.h"

namespace tz2sim {

void Timeline::add(sim::Time time, Detail level, const std::string &text) {
    if (!shows(level)) return;
    if (time < written_upto_) time = written_upto_;
    pending_.emplace(std::make_pair(time, seq_++), std::make_pair(level, text));
}

void Timeline::keep_recent(std::size_t n) {
    keep_recent_ = n;
    while (recent_.size() > n) recent_.pop_front();
}

void Timeline::flush(sim::Time upto) {
    while (!pending_.empty() && pending_.begin()->first.first <= upto) {
        auto it = pending_.begin();
        const Detail level = it->second.first;
        const std::string line = stamp(it->first.first) + "  " + it->second.second;
        written_upto_ = it->first.first;
        pending_.erase(it);
        ++written_;
        if (keep_recent_ > 0) {
            recent_.push_back(line);
            if (recent_.size() > keep_recent_) recent_.pop_front();
        }
        if (sink_) sink_(line);
        if (leveled_) leveled_(line, level);
    }
    if (upto != sim::kNever && upto > written_upto_) written_upto_ = upto;
}

}  // namespace tz2sim
