#include "iic.h"

namespace sim {

IicController::IicController(EventQueue &clock, Intc &intc, I2cBus &bus)
    // IICCON's pending flag can only be cleared; IICSTAT keeps the mode and
    // the output enable, its other bits are the bus's state (on_read).
    : RegisterBlock("IIC", {{IICCON, "IICCON", 0x00, 0xFFu & ~kPending, 0, kPending},
                            read_write(IICSTAT, "IICSTAT", 0x00, 0xD0u),
                            read_write(IICADD, "IICADD", 0x00),
                            read_write(IICDS, "IICDS", 0x00, 0xFFu)}),
      clock_(clock),
      intc_(intc),
      bus_(bus) {
    bus_.on_clock_released = [this] { clock_released(); };
    update_scl_period();
}

void IicController::update_scl_period() {
    const std::uint32_t con = stored(IICCON);
    scl_bits_ = con & kClockBits;
    const std::uint64_t divider = (con & 0x40u) ? 512 : 16;
    const std::uint64_t value = (con & 0xFu) + 1;
    scl_period_ = static_cast<Time>(1000000000ULL * divider * value / pclk_hz_);
}

std::uint32_t IicController::on_read(std::uint32_t offset, std::uint32_t value) {
    if (offset == IICSTAT) return (value & 0xD0u) | (busy() ? 0x20u : 0u) | (last_nack_ ? 1u : 0u);
    return value;
}

void IicController::on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) {
    if (offset == IICCON) {
        // Every phase writes IICCON (its pending flag); the clock bits rarely change.
        if ((stored(IICCON) & kClockBits) != scl_bits_) [[unlikely]]
            update_scl_period();
        // Clearing the pending flag lets the bus go on.
        if ((before & kPending) && !(written & kPending) && state_ == State::Held) release();
        return;
    }
    if (offset == IICSTAT) {
        const bool master = (written & 0x80u) != 0;
        if (!master) return;
        if (written & kStart) {
            if (!(written & kOutputEnable)) return;
            if (state_ == State::Idle) {
                bus_.start();
                begin_phase(Phase::Address);
            } else {
                // Goes out when the bus is let go (or once the STOP is done).
                start_due_ = true;
            }
        } else if (state_ == State::Phase || state_ == State::Held) {
            stop_due_ = true;
            start_due_ = false;
        }
        return;
    }
}

// The byte is fixed here, so writing IICDS during the phase does not alter what is being sent.
// With the clock held, no end event is scheduled and the phase waits for clock_released().
void IicController::begin_phase(Phase kind) {
    state_ = State::Phase;
    phase_ = kind;
    phase_start_ = clock_.now();
    ++phases_;
    switch (kind) {
        case Phase::Address:
            phase_byte_ = static_cast<std::uint8_t>(stored(IICDS));
            if (mode() == 2) phase_byte_ |= 1u;  // master receive: the read address
            break;
        case Phase::Transmit:
            phase_byte_ = static_cast<std::uint8_t>(stored(IICDS));
            break;
        case Phase::Receive:
            phase_byte_ = bus_.read_begin();
            break;
    }
    if (bus_.clock_held()) {
        stalled_ = true;
        return;
    }
    schedule_phase_end(byte_phase());
}

void IicController::schedule_phase_end(Time delay) {
    clock_.schedule(phase_end_ev_, clock_.now() + delay);
}

void IicController::fire_phase_end(void *self, unsigned) {
    static_cast<IicController *>(self)->end_phase();
}

void IicController::fire_stop_end(void *self, unsigned) {
    auto &c = *static_cast<IicController *>(self);
    c.bus_.stop(c.stop_start_);
    c.end_stop();
}

void IicController::clock_released() {
    // The held phase restarts from its beginning once SCL is free (choice).
    if (!stalled_) return;
    // The start time and the byte are kept, so the device is not asked for its byte again and the
    // record spans the wait.
    stalled_ = false;
    schedule_phase_end(byte_phase());
}

void IicController::end_phase() {
    bool ack = false;
    switch (phase_) {
        case Phase::Address:
            ack = bus_.address(phase_start_, phase_byte_);
            break;
        case Phase::Transmit:
            ack = bus_.write(phase_start_, phase_byte_);
            break;
        case Phase::Receive:
            ack = (stored(IICCON) & kAckEnable) != 0;
            bus_.read_end(phase_start_, ack);
            reg(IICDS) = phase_byte_;
            break;
    }
    // For a received byte this reflects the master's own acknowledge, read from IICCON as the
    // phase ends.
    last_nack_ = !ack;
    state_ = State::Held;
    reg(IICCON) |= kPending;
    if (stored(IICCON) & kIntEnable) intc_.request(kIntcBit);
}

// The STOP goes first and leaves a queued START for end_stop(). A missing acknowledge does not end
// the transfer here: the next byte still goes out unless software asked for a STOP.
void IicController::release() {
    if (stop_due_) {
        stop_due_ = false;
        begin_stop();
        return;
    }
    if (start_due_) {
        start_due_ = false;
        bus_.repeated_start();
        begin_phase(Phase::Address);
        return;
    }
    switch (mode()) {
        case 3:
            begin_phase(Phase::Transmit);
            break;
        case 2:
            begin_phase(Phase::Receive);
            break;
        default:
            // Switched to a slave mode while holding the bus: the master lets go.
            begin_stop();
            break;
    }
}

void IicController::begin_stop() {
    state_ = State::Stopping;
    stop_start_ = clock_.now();
    clock_.schedule(stop_end_ev_, clock_.now() + scl_period());
}

// The bus has already recorded the STOP, so a queued START opens a new transfer with its own
// number, not a repeated START.
void IicController::end_stop() {
    state_ = State::Idle;
    if (start_due_) {
        start_due_ = false;
        bus_.start();
        begin_phase(Phase::Address);
    }
}

}  // namespace sim
