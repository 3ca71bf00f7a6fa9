// The board as the scenario language sees it: one small adapter per device
// over the Terminal, so that each statement maps onto one call here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "i2c_trace.h"
#include "terminal.h"

namespace tz2sim {

using sim::PinId;
using sim::Time;

// A frame the Wiegand receiver on the output lines took in (one cut off by
// both lines going low is none).
struct ReceivedFrame {
    Time time;         // when it ended
    std::string bits;  // "+" and "_"
};

// One tone of the bell as the probe heard it.
struct BellHeard {
    Time start;
    Time end;  // the last toggle so far
    double frequency_hz = 0;
    bool ringing = false;  // the tone may go on
    std::string what;
};

struct ResetSeen {
    Time time;
    std::string cause;
};

class Devices {
  public:
    explicit Devices(sim::Terminal &t);

    // ---- wiring at power-on ----
    // Wiegand output lines wired to the input lines.
    void wire_loopback();
    // The card reader on the Wiegand input lines (they idle high from then on).
    void plug_reader();
    bool reader_plugged() const;

    // ---- stimuli ----
    void press(char key, bool bounce);
    void release(char key, bool bounce);
    // A switch or another input line: driven to a level, or released.
    void set_line(PinId pin, std::optional<int> level);
    void present_card(const std::string &bits, std::optional<Time> pulse,
                      std::optional<Time> interval, std::optional<Time> jitter);
    void send_intercom_id(int id, std::optional<int> repeat);
    void expander_absent(bool absent);
    void corrupt_i2c_bytes(int count);
    void corrupt_i2c_rate(double rate);
    void stick_i2c_bus(std::optional<Time> duration);
    void clear_faults();
    void replay(const std::string &path, const std::vector<std::pair<std::string, PinId>> &map);

    // ---- observation ----
    // Numbered since power-on; each throws sim::NotRetained for what the
    // terminal let go.
    std::size_t receiver_frame_count() const;
    // Frame n of the receiver's record, or none where it was cut short.
    std::optional<ReceivedFrame> receiver_frame(std::size_t n) const;
    std::size_t bell_count() const;
    BellHeard bell(std::size_t n) const;
    std::vector<ResetSeen> resets() const;
    // The I2C bus record, transfer by transfer, for the trace: every
    // transfer still under way at `from` or begun after it.
    std::vector<I2cTransfer> i2c_transfers(Time from = 0) const;

    sim::Terminal &terminal() { return t_; }

  private:
    sim::Terminal &t_;
    bool loopback_ = false;
    bool reader_ = false;
};

}  // namespace tz2sim
