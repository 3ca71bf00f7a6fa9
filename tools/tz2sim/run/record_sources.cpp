#include "record_sources.h"

namespace tz2sim {

const std::vector<sim::WiredLine> &RecordSources::lines() {
    static const std::vector<sim::WiredLine> all(sim::wiring::kLines.begin(),
                                                 sim::wiring::kLines.end());
    return all;
}

const sim::LevelHistory &RecordSources::history(std::size_t line) const {
    const sim::WiredLine &l = lines()[line];
    return l.on_expander ? t_.levels(l.xpin) : t_.levels(l.pin);
}

void RecordSources::skip_lines(Cursor &c) const {
    for (std::size_t i = 0; i < lines().size(); ++i) c.lines[i] = history(i).total();
}

}  // namespace tz2sim
