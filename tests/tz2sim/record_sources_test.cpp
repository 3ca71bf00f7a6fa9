// The record sources: each reader's place is its own and counts entries since
// power-on, so another reader, or the terminal letting go of old entries,
// never moves it.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "devices.h"
#include "record_sources.h"
#include "terminal.h"

namespace {

using tz2sim::RecordSources;

std::size_t line_index(const char *name) {
    const auto &lines = RecordSources::lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::string(lines[i].name) == name) return i;
    return lines.size();
}

std::vector<int> read_levels(const RecordSources &r, RecordSources::Cursor &c, std::size_t line) {
    std::vector<int> v;
    r.read_line(c, line, [&](std::size_t, const sim::LevelChange &ch) { v.push_back(ch.level); });
    return v;
}

TEST(RecordSources, EachReaderKeepsItsPlaceThroughWhatTheTerminalLetsGo) {
    sim::Terminal t;
    tz2sim::Devices d(t);
    const RecordSources r(t, d);
    const std::size_t hook = line_index("HOOK");
    ASSERT_LT(hook, RecordSources::lines().size());
    t.set_retention(sim::Retention::from_mark());

    RecordSources::Cursor changes = RecordSources::from_power_on();
    r.skip_lines(changes);
    RecordSources::Cursor late = RecordSources::from_power_on();
    RecordSources::Cursor whole = RecordSources::from_power_on();

    // Enough changes that the history lets go of its oldest entries.
    std::vector<int> driven;
    for (int i = 0; i < 64; ++i) {
        t.run_for(sim::milliseconds(1));
        const int level = i % 2;
        t.drive("HOOK", level);
        driven.push_back(level);
        if (i == 31) {
            // One reader reads half way, then the terminal may let go of it.
            std::vector<int> v = read_levels(r, whole, hook);
            ASSERT_EQ(v.size(), 33u);  // the level at power-on, then 32 changes
            t.run_for(sim::milliseconds(1));
            t.mark();
        }
    }
    t.run_for(sim::milliseconds(1));
    ASSERT_GT(r.history(hook).dropped(), 0u) << "the history should have let go of entries";

    // The reader that kept up gets the rest, in order, and nothing twice.
    const std::vector<int> rest = read_levels(r, whole, hook);
    EXPECT_EQ(rest, std::vector<int>(driven.begin() + 32, driven.end()));
    // A reader that never read asks for what is gone and is told so.
    EXPECT_THROW(read_levels(r, late, hook), sim::NotRetained);
    // An independent cursor was not moved by the others.
    EXPECT_EQ(changes.lines[hook], 1u);
}

}  // namespace
