// NXP PCA9535 16-bit I2C I/O expander.
//
//   command  register                    power-on
//   0 / 1    input port 0 / 1 (RO)       pin levels (XOR polarity inversion)
//   2 / 3    output port 0 / 1           0xFF
//   4 / 5    polarity inversion 0 / 1    0x00
//   6 / 7    configuration 0 / 1         0xFF (1 = input, high impedance)
//
// Bus side: after the address with the write bit, the first byte is the
// command (the register pointer); further bytes are written to the pointer,
// which toggles within its register pair after each byte (0/1, 2/3, ...). A
// read returns bytes from the pointer, toggling the same way. Output
// registers read back their flip-flops; input registers read the pins.
//
// Pins: a pin configured as an output drives its output bit; an input drives
// nothing. What a pin then reads is the board's business (its wiring); with
// no wiring a pin reads what it drives, and a floating pin reads 1 (choice:
// the PCA9535 has no pull-ups).
//
// /INT (open drain, active low) is asserted while any input pin differs from
// its port's snapshot, the levels taken at the last read of that port's input
// register (and at power-on); a read releases it at the byte's acknowledge
// clock (ACK or NACK). An output pin never interrupts. Assert and release are
// immediate here (the part takes up to 4 us; choice).
//
// Backend: levels and their history, register contents, /INT, and the fault
// "absent" (the part does not answer on the bus: no acknowledge, and the bus
// then reads 0xFF), which leaves its registers and pins as they were.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "soc/gpio.h"
#include "soc/i2c_bus.h"

namespace sim {

class Pca9535 : public I2cDevice {
  public:
    static constexpr unsigned kPins = 16;  // pin p * 8 + b: port p, bit b
    using Drives = std::array<std::optional<int>, kPins>;
    using Levels = std::array<int, kPins>;

    // What the board around the part makes of the pins' drives.
    class Wiring {
      public:
        virtual ~Wiring() = default;
        virtual void resolve(const Drives &drives, Levels &levels) const = 0;
    };

    // /INT drives `int_pin` of the SoC (open drain: low or released).
    Pca9535(const EventQueue &clock, Gpio &gpio, PinId int_pin);

    void set_wiring(const Wiring *wiring);
    // Re-evaluates the pins (the wiring's state changed).
    void update();

    // ---- backend ----
    int level(unsigned port, unsigned bit) const { return levels_[port * 8 + bit]; }
    std::uint8_t port_levels(unsigned port) const;
    // The pin's level changes kept (the first since power-on: the power-on
    // level); levels() has the times they cover. They keep what the GPIO's
    // retention says.
    const std::vector<LevelChange> &history(unsigned port, unsigned bit) const {
        return history_[port * 8 + bit].entries();
    }
    const LevelHistory &levels(unsigned port, unsigned bit) const {
        return history_[port * 8 + bit];
    }
    // What a read of the register would return now (no side effects).
    std::uint8_t reg(unsigned command) const;
    bool int_asserted() const { return int_asserted_; }
    void set_absent(bool absent) { absent_ = absent; }
    bool absent() const { return absent_; }

    // ---- bus side ----
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_read_done(bool master_ack) override;
    void on_end() override;

  private:
    enum class Phase { Idle, Command, Data, Reading };
    void write_register(unsigned command, std::uint8_t value);
    void evaluate_int();

    const EventQueue &clock_;
    Gpio &gpio_;
    PinId int_pin_;
    const Wiring *wiring_ = nullptr;
    std::array<std::uint8_t, 2> output_{0xFF, 0xFF};
    std::array<std::uint8_t, 2> polarity_{0x00, 0x00};
    std::array<std::uint8_t, 2> config_{0xFF, 0xFF};
    std::array<std::uint8_t, 2> snapshot_{0xFF, 0xFF};
    std::uint8_t sent_levels_ = 0xFF;  // the pin levels of the byte being read
    Levels levels_{};
    std::array<LevelHistory, kPins> history_;
    Phase phase_ = Phase::Idle;
    unsigned pointer_ = 0;
    bool int_asserted_ = false;
    bool absent_ = false;
};

}  // namespace sim
