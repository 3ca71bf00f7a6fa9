// The terminal's board around the SoC: how the pins are wired and what the
// kernel left them as at boot, before the module loads.
#pragma once

#include <map>
#include <string>

#include "board/key_matrix.h"
#include "board/pca9535.h"
#include "soc/s3c2410.h"

namespace sim {

class Board {
  public:
    Board(EventQueue &clock, S3c2410 &soc);

    // The board's name for a pin ("HOOK", "USB_PWR1", ...), or the pin's own name.
    std::string name_of(PinId pin) const;
    void name_pin(PinId pin, const std::string &name) { names_[pin] = name; }

    // The keypad: the PCA9535 at I2C address 0x20, its /INT on GPG8 (EINT16),
    // the key matrix on its pins. Port 0 also carries the RF module's power
    // (bit 0) and the two indicator bits (2, 3), as levels with history.
    static constexpr std::uint8_t kExpanderAddress = 0x20;
    static constexpr PinId kExpanderInt{6, 8};
    static constexpr unsigned kRfPowerBit = 0;
    static constexpr unsigned kIndicatorMask = 0x0C;
    Pca9535 expander;
    KeyMatrix keys;
    int rf_power() const { return expander.level(0, kRfPowerBit); }
    unsigned indicators() const { return expander.port_levels(0) & kIndicatorMask; }

  private:
    void boot();

    EventQueue &clock_;
    S3c2410 &soc_;
    std::map<PinId, std::string> names_;
};

}  // namespace sim
