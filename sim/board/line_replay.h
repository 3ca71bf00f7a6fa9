// Replay of a recording: input lines driven from a VCD dump's signals at
// their recorded times, each mapped signal onto one pin by name. One event
// per change of a mapped signal; 'x' and 'z' release the line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "soc/gpio.h"
#include "vcd.h"

namespace sim {

class LineReplay {
  public:
    LineReplay(EventQueue &clock, Gpio &gpio);

    // Schedules the changes of the mapped signals (signal name -> pin),
    // the dump's time 0 at `at`. Throws std::invalid_argument for a name the
    // dump does not declare. Returns the number of changes scheduled.
    std::size_t start(const Vcd &vcd, const std::map<std::string, PinId> &mapping, Time at);
    // Takes back whatever has not happened yet.
    void cancel();
    // The time of the last change scheduled (the dump's end if later).
    Time end() const { return end_; }

  private:
    EventQueue &clock_;
    Gpio &gpio_;
    std::vector<EventQueue::Id> pending_;
    Time end_ = 0;
};

}  // namespace sim
