// A loaded terminal for the intercom tests: a process with the node open,
// the time base predicted from timer 2, and a caller whose levels are given
// in time-base units (count-resolution readings), so a test can sit exactly
// on a threshold.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board/intercom_line.h"
#include "support/app.h"
#include "support/fixture.h"
#include "support/timebase.h"

namespace tz2test {

using sim::IntercomLine;

// One level of the line, in time-base units. Levels that are not exact may
// be lengthened by a few units, so that no edge meets the I/O tick.
struct Units {
    int level;
    std::int64_t units;
    bool exact = false;
};

struct SymbolUnits {
    std::int64_t low;
    std::int64_t high;
    bool exact_high = false;
};

struct CallUnits {
    SymbolUnits one{200, 100};
    SymbolUnits zero{200, 800};
    SymbolUnits end{200, 800};
};

class IntercomTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        before_load();
        ASSERT_EQ(t().load(), 0);
        app = std::make_unique<App>(t());
        t().run_for(milliseconds(50));
        while (app->read(16, milliseconds(20))) {
        }
        tb = std::make_unique<Timer2Clock>(t());
        ASSERT_EQ(tb->reload(), 180u);
    }
    void TearDown() override {
        app->close();
        ProbeTest::TearDown();
    }
    // Board set-up that must be in place before the module loads.
    virtual void before_load() {}
    IntercomLine &line() { return t().board().intercom_line(); }
    int var(const char *name) { return module_global<int>(name); }

    static std::vector<Units> frames(unsigned id, unsigned repeats, const CallUnits &c = {}) {
        std::vector<Units> out;
        for (unsigned r = 0; r < repeats; ++r) {
            for (unsigned k = 0; k < 12; ++k) {
                const SymbolUnits &s = ((id >> k) & 1u) ? c.one : c.zero;
                out.push_back({0, s.low});
                out.push_back({1, s.high, s.exact_high});
            }
            out.push_back({0, c.end.low});
            out.push_back({1, c.end.high});
        }
        return out;
    }

    // The edge times for the levels from about `after`: each in the middle
    // of a timer-2 count, none near an I/O tick.
    std::vector<sim::Time> plan(std::vector<Units> &levels, sim::Time after) {
        std::vector<sim::Time> edges(levels.size());
        sim::Time first = tb->counts_after(after, 0);
        while (io_tick_near(t(), first)) first = tb->counts_after(first, 1);
        edges[0] = first;
        std::size_t i = 0;
        while (i + 1 < levels.size()) {
            const sim::Time next = tb->after_units(edges[i], levels[i].units);
            if (!io_tick_near(t(), next)) {
                edges[++i] = next;
                continue;
            }
            // Stretch the nearest flexible level at or before this one.
            std::size_t j = i;
            while (levels[j].exact && j > 0) --j;
            EXPECT_FALSE(levels[j].exact) << "no flexible level to move an edge off the I/O tick";
            levels[j].units += 1;
            i = j;
        }
        return edges;
    }
    sim::Time send_planned(const std::vector<Units> &levels, const std::vector<sim::Time> &edges) {
        std::vector<IntercomLine::Level> out;
        for (std::size_t k = 0; k < levels.size(); ++k)
            out.push_back({levels[k].level, k + 1 < levels.size() ? edges[k + 1] - edges[k] : 0});
        return line().send_levels(out, edges[0]);
    }
    // Puts the levels on the line from about `after`; returns the time of the
    // last edge.
    sim::Time send(std::vector<Units> levels, sim::Time after) {
        const std::vector<sim::Time> edges = plan(levels, after);
        return send_planned(levels, edges);
    }
    sim::Time send_call(unsigned id, unsigned repeats, const CallUnits &c = {}) {
        return send(frames(id, repeats, c), t().now() + milliseconds(1));
    }
    // Everything read until some time after the line has gone quiet.
    std::string events_until(sim::Time last_edge) {
        return app->collect(last_edge + milliseconds(30));
    }
    static std::size_t count(const std::string &s, char c) {
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
    }

    std::unique_ptr<App> app;
    std::unique_ptr<Timer2Clock> tb;
};

}  // namespace tz2test
