// A process reading a file the way an application does: one blocking read
// at a time, each return handed on with its simulated time before the next
// read starts. Tests, benchmarks and tools read the device node through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "terminal.h"

namespace sim {

class Reader {
  public:
    struct Read {
        Time time;    // when the call returned
        long result;  // bytes read, or the negative error
        std::string data;
    };

    // Reads `count` bytes at a time from `fd`, which `process` has open.
    Reader(Terminal &t, Process &process, int fd, std::size_t count);
    // A read still in flight is ended by a signal.
    ~Reader() { interrupt(); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    Process &process() { return p_; }
    // The size of the reads started from now on.
    void set_count(std::size_t count) { count_ = count; }
    int fd() const { return fd_; }
    bool in_flight() const { return call_ != nullptr && !call_->done; }

    // Starts a read unless one is in flight, and runs the simulation until
    // it returns (the read) or until `deadline` (nullopt; the read stays in
    // flight for the next call).
    std::optional<Read> next(Time deadline);
    // Reads until `deadline`, handing each return to `each`.
    void run_until(Time deadline, const std::function<void(const Read &)> &each);
    // Ends a read in flight as a user does, by a signal (SIGINT), and waits
    // up to `grace` for it to return; what it returned, if it did.
    std::optional<Read> interrupt(Time grace = milliseconds(10));

  private:
    Terminal &t_;
    Process &p_;
    int fd_;
    std::size_t count_;
    std::shared_ptr<Call> call_;
};

}  // namespace sim
