// The terminal's board around the SoC: how the pins are wired and what the
// kernel left them as at boot, before the module loads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/bell_probe.h"
#include "board/input_line.h"
#include "board/intercom_line.h"
#include "board/key_matrix.h"
#include "board/lcd_panel.h"
#include "board/line_replay.h"
#include "board/pca9535.h"
#include "board/wiegand_reader.h"
#include "board/wiegand_receiver.h"
#include "board/wiring.h"

namespace sim {

class S3c2410;

class Board {
  public:
    // The board's errors are reported to `diagnostics`.
    Board(EventQueue &clock, S3c2410 &soc, Diagnostics &diagnostics);

    // The board's name for a pin ("HOOK", "USB_PWR1", ...), or the pin's own
    // name (the names are the wiring table's).
    static std::string name_of(PinId pin);
    // A GPIO pin by its board name ("RF_PWR"), alias ("hook") or its own ("GPH10").
    static std::optional<PinId> pin(const std::string &name);

    // ---- switches and inputs, at their idle (inactive) levels ----
    InputLine hook;            // HOOK: high on hook, low off hook
    InputLine xin0;            // XIN0: digital input, idle low (also Wiegand input Data0)
    InputLine xin1;            // XIN1: digital input, idle low (also Wiegand input Data1)
    InputLine tamper;          // TAMPER: high when the case is opened
    InputLine bracket_tamper;  // BRACKET_TAMPER: low when the terminal is off its bracket

    // ---- a door controller on the Wiegand output lines WIEG_OUT_D0 and WIEG_OUT_D1 ----
    WiegandReceiver wiegand_receiver;

    // ---- the intercom bell, a card reader, the caller-ID line, replays ----
    BellProbe &bell_probe() { return bell_probe_; }
    // The reader, connected to the Wiegand input port: the digital inputs
    // XIN0 and XIN1 let go of GPG9 and GPG10 and the reader holds them high.
    WiegandReader &wiegand_reader() {
        if (!wiegand_reader_.connected()) {
            xin0.release();
            xin1.release();
            wiegand_reader_.connect();
        }
        return wiegand_reader_;
    }
    IntercomLine &intercom_line() { return intercom_line_; }
    LineReplay &line_replay() { return line_replay_; }

    // The keypad: the PCA9535 at I2C address 0x20, its /INT on GPG8 (EINT16),
    // the key matrix on its pins. Port 0 also carries the RF module's power
    // (bit 0) and the two indicator bits (2, 3), as levels with history.
    static constexpr std::uint8_t kExpanderAddress = 0x20;
    static constexpr PinId kExpanderInt = wiring::pin("KEYPAD_INT");
    static constexpr unsigned kRfPowerBit = 0;
    static constexpr unsigned kIndicatorMask = 0x0C;
    Pca9535 expander;
    KeyMatrix keys;
    int rf_power() const { return expander.level(0, kRfPowerBit); }
    unsigned indicators() const { return expander.port_levels(0) & kIndicatorMask; }

    // ---- the LCD panel, through the board kernel's driver ----
    LcdPanel lcd_panel;

  private:
    void boot();

    EventQueue &clock_;
    S3c2410 &soc_;
    // The board's own errors go here (its devices report none so far).
    [[maybe_unused]] Diagnostics &diagnostics_;
    BellProbe bell_probe_;
    WiegandReader wiegand_reader_;
    IntercomLine intercom_line_;
    LineReplay line_replay_;
};

}  // namespace sim
