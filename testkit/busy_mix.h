// A busy terminal, as a fixed and seeded workload: the benchmarks time it,
// and a test compares its full timeline with a stored one, so that a change
// meant to make the simulation faster is shown to leave it exactly as it was.
//
// On a loaded terminal, from start():
//   - a key press every 500 ms (a random key, held 80 to 150 ms, bouncing);
//   - a 26-bit card every 2 s on the Wiegand input (enabled by "E");
//   - an intercom call (ID 1, seven frames) every 10 s;
//   - the bell rung ("!") every 5 s by a second process;
//   - the tamper switch toggled every 3 s;
//   - a process reading everything; with every key it writes an indicator
//     command, and every card it read it sends on to the Wiegand output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reader.h"
#include "terminal.h"

namespace sim {

class BusyMix {
  public:
    // With `record`, everything observable is kept or folded into hashes for timeline().
    BusyMix(Terminal &t, bool record);
    ~BusyMix();
    BusyMix(const BusyMix &) = delete;
    BusyMix &operator=(const BusyMix &) = delete;

    // Loads the module (if it is not loaded) and starts the stimuli; false if the load failed.
    bool start();
    void run_for(Time duration);
    // Stops the stimuli and lets the processes go idle.
    void stop();

    std::size_t reads() const { return read_count_; }
    std::size_t keys_read() const { return keys_read_; }
    // Everything the run showed, as text (needs `record`).
    std::string timeline() const;

  private:
    using Read = Reader::Read;
    void schedule_keys(Time at);
    void schedule_cards(Time at);
    void schedule_calls(Time at);
    void schedule_tamper(Time at);
    void handle(const Read &r);
    void fold_records();

    Terminal &t_;
    bool record_;
    bool running_ = false;
    Process *app_ = nullptr;
    Process *bell_ = nullptr;
    int app_fd_ = -1;
    int bell_fd_ = -1;
    std::unique_ptr<Reader> reader_;
    std::shared_ptr<Call> ring_;
    Time next_bell_ = 0;
    int indicator_ = 0;
    std::size_t keys_read_ = 0;
    std::vector<EventQueue::Id> pending_;  // the stimulus generators' next events
    std::vector<Read> reads_;
    std::size_t read_count_ = 0;
    std::vector<std::string> writes_;
    // Folded records: register accesses and I2C conditions and bytes.
    std::uint64_t bus_hash_;
    std::uint64_t bus_count_ = 0;
    std::uint64_t i2c_hash_;
    std::uint64_t i2c_count_ = 0;
};

}  // namespace sim
