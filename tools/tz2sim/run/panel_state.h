// What the front panel shows, as JSON messages built on the simulation
// thread from the session's own records: the lines' levels and histories
// (the same as the VCD's), the expander, the bell probe, the watchdog, the
// kernel log, the LCD calls and the timeline.
//
// update() gives what is new since the previous update(); window(), called
// right after an update(), gives the recent past up to the same point, for a
// page that has just connected: with the updates after it, it has seen
// everything once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim_time.h"

namespace tz2sim {

class Session;
struct SessionConfig;

class PanelState {
  public:
    // How far back a window reaches in the logic-analyser view, and how
    // many lines of each list it holds.
    static constexpr sim::Time kTraceWindow = sim::seconds(4);
    static constexpr std::size_t kListWindow = 200;
    // The trace is sent up to this long before now: a transfer or pulse
    // still under way is complete by then.
    static constexpr sim::Time kTraceLag = sim::milliseconds(5);

    // What the session must keep for the panel.
    static void configure(SessionConfig &cfg);

    std::string update(Session &s);
    // Moves on as update() does, for when no page is there to send it to.
    void skip(Session &s);
    std::string window(Session &s) const;

  private:
    std::string message(Session &s, bool full, std::size_t log_from, std::size_t lcd_from,
                        std::size_t tl_from, sim::Time trace_from, sim::Time trace_to) const;

    std::size_t log_seen_ = 0, lcd_seen_ = 0, tl_seen_ = 0;
    sim::Time trace_seen_ = 0;
};

// A JSON string literal of `s` (quotes included); bytes that are not
// printable ASCII are escaped, so the page never sees a raw control byte.
std::string json_string(const std::string &s);

}  // namespace tz2sim
