// The timeline: one line per happening, stamped with simulated time.
//
// Sources report happenings as they are found, each with the time it
// happened; some are recognised only a little later (a pulse is a pulse once
// the line has returned, a Wiegand frame has ended once the lines stay quiet),
// so lines are held back for a short while of simulated time and written in
// time order. Written lines go to the sink and are not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "sim_time.h"

namespace tz2sim {

enum class Detail { Quiet = 0, Normal = 1, Verbose = 2 };

class Timeline {
  public:
    using Sink = std::function<void(const std::string &)>;
    // A sink that is told each line's level of detail too.
    using LevelSink = std::function<void(const std::string &, Detail)>;

    explicit Timeline(Sink sink = {}, Detail detail = Detail::Normal, LevelSink leveled = {})
        : sink_(std::move(sink)), leveled_(std::move(leveled)), detail_(detail) {}

    // A happening at `time`, shown at `level` of detail and above. A time
    // before what was already written is written at that point instead.
    void add(sim::Time time, Detail level, const std::string &text);
    // Writes every line up to `upto`, in time order (then in order of adding).
    void flush(sim::Time upto);
    void flush_all() { flush(sim::kNever); }

    // Keeps the last `n` written lines (the front panel shows them); none by
    // default, so a long run holds no text it already wrote.
    void keep_recent(std::size_t n);
    // Lines written so far, and the kept ones: recent()[i] is line
    // recent_first() + i.
    std::size_t written() const { return written_; }
    const std::deque<std::string> &recent() const { return recent_; }
    std::size_t recent_first() const { return written_ - recent_.size(); }

    Detail detail() const { return detail_; }
    bool shows(Detail level) const { return level <= detail_; }

  private:
    Sink sink_;
    LevelSink leveled_;
    Detail detail_;
    std::map<std::pair<sim::Time, std::uint64_t>, std::pair<Detail, std::string>> pending_;
    std::uint64_t seq_ = 0;
    sim::Time written_upto_ = 0;
    std::size_t written_ = 0;
    std::size_t keep_recent_ = 0;
    std::deque<std::string> recent_;
};

}  // namespace tz2sim
