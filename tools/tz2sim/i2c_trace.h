// SCL and SDA at bit level, rebuilt from the record of I2C transfers the way a
// logic analyser on the two wires would have seen them: START (SDA falls while
// SCL is high), nine clocks per byte (eight data bits, most significant first,
// then the acknowledge bit, 0 for an acknowledge), SCL held low between byte
// phases while the controller waits, repeated START, STOP (SDA rises while SCL
// is high). Both lines idle released, that is 1.
#pragma once

#include <vector>

#include "devices.h"
#include "soc/gpio.h"

namespace tz2sim {

// 50 MHz / 512 / 1: 97.66 kHz, 10.24 us a clock.
inline constexpr Time kI2cClock = sim::nanoseconds(10240);

struct I2cWaveform {
    std::vector<sim::LevelChange> scl;  // the first entry is the idle level at time 0
    std::vector<sim::LevelChange> sda;
};

I2cWaveform i2c_waveform(const std::vector<I2cTransfer> &transfers, Time clock = kI2cClock);

}  // namespace tz2sim
