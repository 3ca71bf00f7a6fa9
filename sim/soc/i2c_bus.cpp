/*
 * Routes the master's byte phases to whichever device acknowledged the address, and logs each
 * condition and byte as a record. A transfer runs from start() through address() and then write(),
 * or read_begin() paired with read_end(), to stop(). The calls share the selected device and the
 * direction bit, which decide who is asked and who can acknowledge. Only start() raises the
 * transfer number, so everything after a repeated START stays in the same transfer.
 */
#include "i2c_bus.h"

#include <algorithm>
#include <cstdio>

namespace sim {

void I2cBus::push(I2cRecord r) {
    r.transfer = transfer_;
    record_.push_back(r);
    if (on_record) on_record(r);
}

void I2cBus::end_device() {
    if (selected_ != nullptr) selected_->on_end();
    selected_ = nullptr;
}

// The old state is compared before it is overwritten, so letting go of a clock that was already
// free does not fire on_clock_released. The new state is stored before either callback runs, so a
// callback asking clock_held() sees it.
void I2cBus::hold_clock(bool held) {
    const bool released = clock_held_ && !held;
    clock_held_ = held;
    if (on_clock_hold) on_clock_hold(clock_.now(), held);
    if (released && on_clock_released) on_clock_released();
}

void I2cBus::start() {
    end_device();
    busy_ = true;
    ++transfer_;
    push({I2cRecord::Kind::Start, clock_.now(), clock_.now()});
}

void I2cBus::repeated_start() {
    end_device();
    push({I2cRecord::Kind::RepeatedStart, clock_.now(), clock_.now()});
}

// Bit 0 is the direction and the rest indexes the table: 0x41 is a read from entry 0x20. Without
// an acknowledge nobody is selected, so later writes get no acknowledge and reads give 0xFF.
bool I2cBus::address(Time start, std::uint8_t byte) {
    end_device();
    reading_ = (byte & 1u) != 0;
    bool ack = false;
    if (I2cDevice *d = devices_[byte >> 1]; d != nullptr) {
        ack = d->on_address(reading_);
        if (ack) selected_ = d;
    }
    push({I2cRecord::Kind::Address, start, clock_.now(), byte, ack});
    return ack;
}

bool I2cBus::write(Time start, std::uint8_t byte) {
    // With nobody addressed (or addressed for a read) nothing acknowledges.
    const bool ack = selected_ != nullptr && !reading_ && selected_->on_write(byte);
    push({I2cRecord::Kind::Write, start, clock_.now(), byte, ack});
    return ack;
}

std::uint8_t I2cBus::read_begin() {
    // An empty bus reads as the pull-up on SDA: all ones.
    std::uint8_t b = (selected_ != nullptr && reading_) ? selected_->on_read() : 0xFF;
    std::uint8_t mask = 0;
    if (auto it = faults.corrupt_transfer.find(transfer_); it != faults.corrupt_transfer.end())
        mask = it->second;
    // The random flip applies only when the transfer has no mask of its own. A drawn bit 3 gives
    // mask 0x08, turning 0x41 into 0x49.
    if (mask == 0 && faults.corrupt_rate > 0.0 && rng_ != nullptr) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(*rng_) < faults.corrupt_rate) mask = static_cast<std::uint8_t>(1u << ((*rng_)() % 8));
    }
    read_corrupted_ = mask != 0;
    read_byte_ = static_cast<std::uint8_t>(b ^ mask);
    return read_byte_;
}

// Relies on read_begin() having fixed the byte and its corrupted mark; the record holds what the
// master saw.
void I2cBus::read_end(Time start, bool master_ack) {
    if (selected_ != nullptr && reading_) selected_->on_read_done(master_ack);
    I2cRecord r{I2cRecord::Kind::Read, start, clock_.now(), read_byte_, master_ack};
    r.corrupted = read_corrupted_;
    push(r);
}

void I2cBus::stop(Time start) {
    end_device();
    busy_ = false;
    push({I2cRecord::Kind::Stop, start, clock_.now()});
}

std::string I2cBus::record_text(const I2cRecord &r) {
    switch (r.kind) {
        case I2cRecord::Kind::Start:
            return "S";
        case I2cRecord::Kind::RepeatedStart:
            return " Sr";
        case I2cRecord::Kind::Stop:
            return " P";
        default:
            break;
    }
    char buf[12];
    std::snprintf(buf, sizeof buf, " %02X%c%s", r.byte, r.ack ? '+' : '-', r.corrupted ? "*" : "");
    return buf;
}

std::string I2cBus::transfer_text(std::uint64_t transfer) const {
    const auto &rec = record_.entries();
    // Transfer numbers grow along the record.
    const auto first = std::partition_point(
        rec.begin(), rec.end(), [transfer](const I2cRecord &r) { return r.transfer < transfer; });
    // A transfer whose START was dropped counts as not kept, so a partial text is never returned.
    const bool whole = first != rec.end() && first->transfer == transfer &&
                       first->kind == I2cRecord::Kind::Start;
    if (!whole) {
        if (record_.dropped() > 0 && transfer <= transfer_ &&
            (first == rec.end() || first->transfer >= transfer))
            throw NotRetained(record_.name() + ": transfer " + std::to_string(transfer) +
                              " is no longer kept");
        return {};
    }
    std::string s;
    for (auto it = first; it != rec.end() && it->transfer == transfer; ++it) s += record_text(*it);
    return s;
}

std::vector<std::uint64_t> I2cBus::transfers_between(Time from, Time to) const {
    record_.require(from);
    std::vector<std::uint64_t> out;
    const auto &rec = record_.entries();
    for (std::size_t i = record_.lower_bound(from); i < rec.size() && rec[i].start < to; ++i)
        if (rec[i].kind == I2cRecord::Kind::Start) out.push_back(rec[i].transfer);
    return out;
}

}  // namespace sim
