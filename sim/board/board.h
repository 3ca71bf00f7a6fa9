// The terminal's board around the SoC: how the pins are wired and what the
// kernel left them as at boot, before the module loads.
#pragma once

#include <map>
#include <string>

#include "board/bell_probe.h"
#include "board/intercom_line.h"
#include "board/line_replay.h"
#include "board/wiegand_reader.h"
#include "soc/s3c2410.h"

namespace sim {

class Board {
  public:
    Board(EventQueue &clock, S3c2410 &soc);

    // The board's name for a pin ("HOOK", "USB_PWR1", ...), or the pin's own name.
    std::string name_of(PinId pin) const;
    void name_pin(PinId pin, const std::string &name) { names_[pin] = name; }

    // Devices on the board.
    BellProbe &bell_probe() { return bell_probe_; }
    WiegandReader &wiegand_reader() { return wiegand_reader_; }
    IntercomLine &intercom_line() { return intercom_line_; }
    LineReplay &line_replay() { return line_replay_; }

  private:
    void boot();

    EventQueue &clock_;
    S3c2410 &soc_;
    std::map<PinId, std::string> names_;
    BellProbe bell_probe_;
    WiegandReader wiegand_reader_;
    IntercomLine intercom_line_;
    LineReplay line_replay_;
};

}  // namespace sim
