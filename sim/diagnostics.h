// The one place every model reports misuse to: an access to a register that
// is not modelled, a write that takes the kernel's timers, a sleep with
// interrupts masked, a leak at unload. Each model is given the sink at
// construction and reports with its own name; an error fails the test that
// caused it (the Terminal's errors(), which the test fixture checks).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "time/event_queue.h"

namespace sim {

struct Diagnostic {
    Time time;
    std::string model;  // "kernel", "bus", "PWM", "board"
    std::string text;
};

class Diagnostics {
  public:
    explicit Diagnostics(const EventQueue &clock) : clock_(clock) {}
    Diagnostics(const Diagnostics &) = delete;
    Diagnostics &operator=(const Diagnostics &) = delete;

    void error(const std::string &model, const std::string &text) {
        errors_.push_back({clock_.now(), model, text});
        if (echo_) echo_(errors_.back());
    }
    const std::vector<Diagnostic> &errors() const { return errors_; }
    // The texts alone, in the order reported.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        out.reserve(errors_.size());
        for (const Diagnostic &d : errors_) out.push_back(d.text);
        return out;
    }

    // Also shown as each is reported (the kernel writes it into its log,
    // among the lines around it). Recording never depends on it.
    void set_echo(std::function<void(const Diagnostic &)> echo) { echo_ = std::move(echo); }

  private:
    const EventQueue &clock_;
    std::vector<Diagnostic> errors_;
    std::function<void(const Diagnostic &)> echo_;
};

}  // namespace sim
