// Drives the IIC controller's registers straight from a test (no module),
// running the simulation to the end of each byte phase.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/kernel.h"
#include "soc/iic.h"
#include "soc/s3c2410.h"
#include "terminal.h"

namespace tz2test {

class RawMaster {
  public:
    static constexpr std::uint32_t kBase = 0xF4000000u;
    explicit RawMaster(sim::Terminal &t) : t_(t) { set(sim::IicController::IICCON, 0xE0); }

    void set(std::uint32_t reg, std::uint32_t v) { t_.soc().bus.write(kBase + reg, v); }
    std::uint32_t get(std::uint32_t reg) { return t_.soc().bus.read(kBase + reg); }
    // Until the pending flag sets; false if it did not within the limit.
    bool wait(sim::Time limit = sim::milliseconds(1)) {
        return t_.run_until([this] { return t_.soc().iic.pending(); }, limit);
    }
    bool start(std::uint8_t address, std::uint32_t stat = 0xF0) {
        set(sim::IicController::IICDS, address);
        set(sim::IicController::IICSTAT, stat);
        return wait();
    }
    bool send(std::uint8_t byte) {
        set(sim::IicController::IICDS, byte);
        set(sim::IicController::IICCON, 0xE0);
        return wait();
    }
    std::uint8_t receive(bool ack) {
        set(sim::IicController::IICCON, ack ? 0xE0 : 0x60);
        wait();
        return static_cast<std::uint8_t>(get(sim::IicController::IICDS));
    }
    void stop(std::uint32_t stat = 0xD0) {
        set(sim::IicController::IICSTAT, stat);
        set(sim::IicController::IICCON, 0xE0);
        t_.run_until([this] { return !t_.soc().iic.busy(); }, sim::milliseconds(1));
    }

    // Register transfers of the PCA9535 at bus byte 0x40.
    void write_reg(std::uint8_t command, const std::vector<std::uint8_t> &bytes) {
        start(0x40);
        send(command);
        for (std::uint8_t b : bytes) send(b);
        stop();
    }
    std::vector<std::uint8_t> read_reg(std::uint8_t command, std::size_t n = 1) {
        start(0x40);
        send(command);
        set(sim::IicController::IICDS, 0x40);
        set(sim::IicController::IICSTAT, 0xB0);
        set(sim::IicController::IICCON, 0xE0);
        wait();
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
        stop(0x90);
        return out;
    }

  private:
    sim::Terminal &t_;
};

}  // namespace tz2test
