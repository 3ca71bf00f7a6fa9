#include "board/pca9535.h"

namespace sim {

namespace {

Pca9535::Levels default_levels(const Pca9535::Drives &drives) {
    Pca9535::Levels l{};
    for (unsigned i = 0; i < Pca9535::kPins; ++i) l[i] = drives[i].value_or(1);
    return l;
}

}  // namespace

Pca9535::Pca9535(const EventQueue &clock, Gpio &gpio, PinId int_pin)
    : clock_(clock), gpio_(gpio), int_pin_(int_pin) {
    set_wiring(nullptr);
}

void Pca9535::set_wiring(const Wiring *wiring) {
    // Wired up at power-on: the histories and the snapshots start here.
    wiring_ = wiring;
    Drives d;
    for (unsigned i = 0; i < kPins; ++i) d[i] = std::nullopt;  // power-on: all inputs
    levels_ = wiring_ ? Levels{} : default_levels(d);
    if (wiring_) wiring_->resolve(d, levels_);
    for (unsigned i = 0; i < kPins; ++i) {
        history_[i] = LevelHistory("expander pin " + std::to_string(i / 8) + "." +
                                       std::to_string(i % 8) + "'s level history",
                                   gpio_.retention());
        history_[i].push_back({clock_.now(), levels_[i]});
    }
    snapshot_ = {port_levels(0), port_levels(1)};
    update();
}

std::uint8_t Pca9535::port_levels(unsigned port) const {
    std::uint8_t v = 0;
    for (unsigned b = 0; b < 8; ++b)
        v |= static_cast<std::uint8_t>((levels_[port * 8 + b] & 1) << b);
    return v;
}

void Pca9535::update() {
    Drives d;
    for (unsigned i = 0; i < kPins; ++i) {
        const unsigned port = i / 8, bit = i % 8;
        if ((config_[port] >> bit) & 1u)
            d[i] = std::nullopt;
        else
            d[i] = (output_[port] >> bit) & 1u;
    }
    Levels now = default_levels(d);
    if (wiring_) wiring_->resolve(d, now);
    for (unsigned i = 0; i < kPins; ++i)
        if (now[i] != levels_[i]) {
            levels_[i] = now[i];
            history_[i].push_back({clock_.now(), now[i]});
        }
    evaluate_int();
}

void Pca9535::evaluate_int() {
    bool asserted = false;
    for (unsigned port = 0; port < 2; ++port)
        if ((port_levels(port) ^ snapshot_[port]) & config_[port]) asserted = true;
    if (asserted == int_asserted_) return;
    int_asserted_ = asserted;
    gpio_.drive(int_pin_, asserted ? std::optional<int>(0) : std::nullopt);
}

std::uint8_t Pca9535::reg(unsigned command) const {
    switch (command & 7u) {
        case 0:
            return static_cast<std::uint8_t>(port_levels(0) ^ polarity_[0]);
        case 1:
            return static_cast<std::uint8_t>(port_levels(1) ^ polarity_[1]);
        case 2:
            return output_[0];
        case 3:
            return output_[1];
        case 4:
            return polarity_[0];
        case 5:
            return polarity_[1];
        case 6:
            return config_[0];
        default:
            return config_[1];
    }
}

void Pca9535::write_register(unsigned command, std::uint8_t value) {
    const unsigned port = command & 1u;
    switch (command & 7u) {
        case 0:
        case 1:
            return;  // input registers: writes have no effect
        case 2:
        case 3:
            output_[port] = value;
            break;
        case 4:
        case 5:
            polarity_[port] = value;
            return;
        default:
            config_[port] = value;
            break;
    }
    update();
}

bool Pca9535::on_address(bool read) {
    if (absent_) return false;
    phase_ = read ? Phase::Reading : Phase::Command;
    return true;
}

bool Pca9535::on_write(std::uint8_t byte) {
    switch (phase_) {
        case Phase::Command:
            // Only the three low bits select a register (choice: any command byte is acknowledged).
            pointer_ = byte & 7u;
            phase_ = Phase::Data;
            return true;
        case Phase::Data:
            // Written at the acknowledge clock of the data byte.
            write_register(pointer_, byte);
            pointer_ ^= 1u;
            return true;
        default:
            return false;
    }
}

std::uint8_t Pca9535::on_read() {
    if (pointer_ < 2) sent_levels_ = port_levels(pointer_);
    return reg(pointer_);
}

void Pca9535::on_read_done(bool) {
    if (pointer_ < 2) {
        // The read releases this port's interrupt; a pin that changed while the
        // byte was on the wires differs from the snapshot and asserts it again.
        snapshot_[pointer_] = sent_levels_;
        evaluate_int();
    }
    pointer_ ^= 1u;
}

void Pca9535::on_end() { phase_ = Phase::Idle; }

}  // namespace sim
