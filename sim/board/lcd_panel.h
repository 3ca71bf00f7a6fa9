// The board kernel's LCD panel driver, which the module calls through
// driver/platform/board.h: the panel's register path (open, close, a write
// of a register number and its value, the wait for vertical sync). The
// panel itself is not modelled; each call is recorded with its time, as the
// module made it.
#pragma once

#include <string>
#include <vector>

#include "time/event_queue.h"

namespace sim {

struct LcdCall {
    Time time;
    std::string entry;  // "open", "close", "write", "waitvsync"
    int first = 0;
    int second = 0;
};

class LcdPanel {
  public:
    explicit LcdPanel(const EventQueue &clock);
    ~LcdPanel();
    LcdPanel(const LcdPanel &) = delete;
    LcdPanel &operator=(const LcdPanel &) = delete;

    // The panel behind the C-linkage entry points: the board kernel's driver
    // is part of the running kernel, one at a time. The terminal installs its
    // board's panel at power-on; a board made only to read its wiring has none.
    void install();
    static LcdPanel &get();

    // An entry point called (after its preemption point).
    void called(const char *entry, int first = 0, int second = 0);
    const std::vector<LcdCall> &calls() const { return calls_; }

  private:
    static LcdPanel *instance_;
    const EventQueue &clock_;
    std::vector<LcdCall> calls_;
};

}  // namespace sim
