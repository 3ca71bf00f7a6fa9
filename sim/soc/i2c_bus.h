// The I2C bus between the SoC's IIC controller and the board's devices.
//
// The master's side (the controller model) tells the bus what happens on the
// wires at each byte phase; the bus routes it to the device that answered the
// address, and records every condition and byte with its time, the way a
// logic analyser on SDA/SCL would show it. Faults that belong to the wires
// are injected here: a read byte corrupted on its way to the master, and a
// clock held low so that a byte phase never ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "time/event_queue.h"
#include "retention.h"

namespace sim {

// A device's bus side. The bus calls it only between the START that
// addressed it (with an acknowledge) and the next START or STOP.
class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    // Its address byte was on the bus; true to acknowledge.
    virtual bool on_address(bool read) = 0;
    // A byte the master wrote, at its acknowledge clock; true to acknowledge.
    virtual bool on_write(std::uint8_t byte) = 0;
    // The byte to send, as the master starts clocking it in.
    virtual std::uint8_t on_read() = 0;
    // The acknowledge clock of the byte just sent (the master's ACK or NACK).
    virtual void on_read_done(bool master_ack) = 0;
    // A repeated START or a STOP ended the device's part of the transfer.
    virtual void on_end() = 0;
};

struct I2cRecord {
    enum class Kind { Start, RepeatedStart, Address, Write, Read, Stop };
    Kind kind;
    Time start;              // when it began on the wires
    Time end;                // when it ended: a byte's acknowledge clock
    std::uint8_t byte = 0;   // the address byte as sent (direction in bit 0), or the data byte
    bool ack = false;        // by the device for an address or a write, by the master for a read
    bool corrupted = false;  // a read byte changed by an injected fault
    std::uint64_t transfer = 0;  // 1 for the first transfer since power-on
};

class I2cBus {
  public:
    // The record keeps what `retention` says (everything without one).
    explicit I2cBus(const EventQueue &clock, const RetentionPolicy *retention = nullptr)
        : clock_(clock), record_("the I2C bus record", retention) {}

    // ---- the board's side ----
    // An address above 127 is one no address byte can select.
    void attach(std::uint8_t address7, I2cDevice &device) {
        if (address7 < devices_.size()) devices_[address7] = &device;
    }
    void detach(std::uint8_t address7) {
        if (address7 < devices_.size()) devices_[address7] = nullptr;
    }

    // ---- faults ----
    struct Faults {
        // Probability that a read byte reaches the master with one bit flipped
        // (the bit drawn at random); needs set_rng.
        double corrupt_rate = 0.0;
        // Read bytes of these transfers (numbered as I2cRecord::transfer)
        // reach the master XORed with the mask.
        std::map<std::uint64_t, std::uint8_t> corrupt_transfer;
    };
    Faults faults;
    void set_rng(std::mt19937_64 &rng) { rng_ = &rng; }
    // A device holds SCL low: a byte phase that starts while the clock is held
    // does not end until it is let go (then it takes one whole phase).
    void hold_clock(bool held);
    bool clock_held() const { return clock_held_; }
    std::function<void()> on_clock_released;
    // An observer of the wires, told of every record as it is made and of
    // every change of the held clock, whatever the record keeps.
    std::function<void(const I2cRecord &)> on_record;
    std::function<void(Time, bool)> on_clock_hold;

    // ---- the master's side ----
    void start();  // from an idle bus: a new transfer
    void repeated_start();
    // Byte phases, reported at their end (reads also at their start).
    bool address(Time start, std::uint8_t byte);
    bool write(Time start, std::uint8_t byte);
    std::uint8_t read_begin();  // the byte as it will reach the master
    void read_end(Time start, bool master_ack);
    void stop(Time start);
    bool busy() const { return busy_; }

    // ---- observation ----
    std::uint64_t transfers() const { return transfer_; }  // transfers begun since power-on
    // The records kept, oldest first (see retention.h; retained() has what they cover).
    const std::vector<I2cRecord> &record() const { return record_.entries(); }
    const Record<I2cRecord, &I2cRecord::start> &retained() const { return record_; }
    void clear_record() { record_.clear(); }
    // One transfer as text: "S 40+ 06+ 00+ P", "S 40+ 01+ Sr 41+ FF- P"
    // ('+' acknowledge, '-' none, then '*' for a corrupted byte); empty if it
    // has not begun; NotRetained if its records are no longer kept.
    std::string transfer_text(std::uint64_t transfer) const;
    // One record's part of that text (" 40+", " Sr", "S", " P").
    static std::string record_text(const I2cRecord &r);
    // Numbers of the transfers begun in [from, to); NotRetained if the record
    // no longer reaches back to `from`.
    std::vector<std::uint64_t> transfers_between(Time from, Time to) const;

  private:
    void push(I2cRecord r);
    void end_device();

    const EventQueue &clock_;
    std::array<I2cDevice *, 128> devices_{};  // by 7-bit address: every address phase looks
    I2cDevice *selected_ = nullptr;
    bool reading_ = false;
    bool busy_ = false;
    bool clock_held_ = false;
    std::uint64_t transfer_ = 0;
    Time condition_start_ = 0;
    std::uint8_t read_byte_ = 0xFF;
    bool read_corrupted_ = false;
    std::mt19937_64 *rng_ = nullptr;
    Record<I2cRecord, &I2cRecord::start> record_;
};

}  // namespace sim
