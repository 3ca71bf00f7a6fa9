// S3C2410 IIC controller, bus master side (master transmit and receive).
//
//   IICCON  +0  7 acknowledge enable, 6 clock source (0 PCLK/16, 1 PCLK/512),
//               5 interrupt enable, 4 interrupt pending (only clearable: a
//               write with it clear resumes a held bus), 3-0 clock value
//   IICSTAT +4  7-6 mode (11 master transmit, 10 master receive), 5 busy on
//               read / START (1) or STOP (0) on write, 4 output enable,
//               0 last acknowledge bit (0 = ACK)
//   IICADD  +8  own slave address (stored only)
//   IICDS   +C  byte to send / byte received
//
// A START written on an idle bus sends the address byte in IICDS at once. A
// byte phase (a byte and its acknowledge) takes nine SCL periods; at its end
// the pending flag sets, IRQ 27 is requested when bit 5 enables it, and SCL is
// held low until IICCON is written with the flag clear. That write then sends
// what is due: a STOP or a repeated START written meanwhile (the START sends
// IICDS as the address), else the next byte (master transmit: IICDS; master
// receive: a byte in, acknowledged as IICCON bit 7 says at its ninth clock).
// In master receive the address goes out with the read bit set, whatever IICDS
// bit 0 holds. A STOP takes one SCL period and sets no flag.
// One event per byte phase and per STOP.
#pragma once

#include <cstdint>

#include "i2c_bus.h"
#include "intc.h"
#include "regbus.h"

namespace sim {

class IicController : public RegisterBlock {
  public:
    enum : std::uint32_t { IICCON = 0x0, IICSTAT = 0x4, IICADD = 0x8, IICDS = 0xC };
    static constexpr unsigned kIntcBit = 27;

    IicController(EventQueue &clock, Intc &intc, I2cBus &bus);

    void set_pclk(std::uint64_t hz) {
        pclk_hz_ = hz;
        update_scl_period();
    }
    // At the current IICCON setting (kept: every phase asks).
    Time scl_period() const { return scl_period_; }
    Time byte_phase() const { return 9 * scl_period(); }
    bool pending() const { return (stored(IICCON) & kPending) != 0; }
    bool busy() const { return state_ != State::Idle; }
    std::uint64_t phases() const { return phases_; }  // byte phases begun since power-on

  protected:
    bool computed_read(std::uint32_t offset) const override { return offset == IICSTAT; }
    std::uint32_t on_read(std::uint32_t offset, std::uint32_t value) override;
    void on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) override;

  private:
    static constexpr std::uint32_t kAckEnable = 0x80, kIntEnable = 0x20, kPending = 0x10;
    static constexpr std::uint32_t kStart = 0x20, kOutputEnable = 0x10;
    static constexpr std::uint32_t kClockBits = 0x4F;  // IICCON's divider and prescaler
    enum class State { Idle, Phase, Held, Stopping };
    enum class Phase { Address, Transmit, Receive };

    // After IICCON's clock bits or PCLK changed.
    void update_scl_period();
    unsigned mode() const { return (stored(IICSTAT) >> 6) & 3u; }  // 3 MT, 2 MR
    void begin_phase(Phase kind);
    void schedule_phase_end(Time delay);
    void end_phase();
    void release();
    void begin_stop();
    void end_stop();
    void clock_released();
    static void fire_phase_end(void *self, unsigned);
    static void fire_stop_end(void *self, unsigned);

    EventQueue &clock_;
    Intc &intc_;
    I2cBus &bus_;
    std::uint64_t pclk_hz_ = 50000000;
    Time scl_period_ = 0;
    std::uint32_t scl_bits_ = 0;  // IICCON's clock bits scl_period_ is for
    State state_ = State::Idle;
    Phase phase_ = Phase::Address;
    Time phase_start_ = 0;
    std::uint8_t phase_byte_ = 0;
    bool stalled_ = false;
    bool start_due_ = false;
    bool stop_due_ = false;
    bool last_nack_ = false;
    std::uint64_t phases_ = 0;
    Time stop_start_ = 0;
    // One phase or STOP at a time is on the bus, so each has one kept event.
    Timer phase_end_ev_{&fire_phase_end, this};
    Timer stop_end_ev_{&fire_stop_end, this};
};

}  // namespace sim
