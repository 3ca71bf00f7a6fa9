// The race finder: runs a scenario on the emulated CPU once undisturbed, then
// again with an interrupt injected at each instruction boundary of a chosen
// function of the object (or at boundaries drawn per seed), and reports every
// run whose observable result differs from the undisturbed one or breaks an
// invariant.
//
// The injection is the cause of an interrupt and its request (an input that
// changed and the I/O tick, a Wiegand edge, the expander's /INT). The
// undisturbed run applies it where the scenario says (RaceControl::natural);
// a disturbed run applies it at the chosen boundary instead, and the CPU
// takes the interrupt right there if the code runs unmasked, or where it
// unmasks. Boundaries are counted from where the scenario begins the window
// (RaceControl::begin) up to that natural point; the runs are deterministic, so boundary k of a disturbed run
// is boundary k of the undisturbed one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "terminal.h"

namespace sim {

struct RaceObservation {
    std::string events;             // what the scenario's readers read, in order
    std::vector<std::string> log;   // the kernel log's lines
    std::vector<std::string> frames;  // what the door controller's receiver got
    std::vector<std::string> broken;  // invariants that did not hold

    // The observable result (broken invariants are reported on their own).
    bool same_result(const RaceObservation &o) const {
        return events == o.events && log == o.log && frames == o.frames;
    }
};

class RaceControl {
  public:
    // Where the window's boundaries begin to count (and the injection may
    // come): now, or at the first boundary where `ready` holds.
    void begin() { armed_ = !ended_; }
    void begin_when(std::function<bool()> ready) { ready_ = std::move(ready); }
    // The point where the undisturbed run applies the injection; a disturbed
    // run has applied it already. Boundaries after it are not counted.
    void natural();
    bool injected() const { return injected_; }

  private:
    friend class RaceFinder;
    // Whether boundary counting is on at this boundary.
    bool counting() {
        if (!armed_ && !ended_ && ready_ && ready_()) armed_ = true;
        return armed_;
    }
    std::function<void()> inject_;
    std::function<bool()> ready_;
    bool armed_ = false;
    bool ended_ = false;
    bool injected_ = false;
};

struct RaceScenario {
    std::string object;  // the ARM object; empty: the built one
    // The window: a function of the object (its name as written, without
    // the parameters: "tzkey_read", "(anonymous namespace)::xin_edge");
    // empty: every boundary of the object's code.
    std::string window;
    // The interrupt: its cause and its request, applied inside the CPU's
    // instruction hook (board lines and SoC requests only, no kernel call).
    std::function<void(Terminal &)> inject;
    // Runs on a loaded terminal, calls control.begin() and then
    // control.natural() once, and fills in
    // the events read and any broken invariant of its own (a frame lost).
    std::function<void(Terminal &, RaceControl &, RaceObservation &)> run;
};

struct RaceRun {
    std::uint64_t boundary = 0;  // the k-th boundary in the window
    std::uint32_t pc = 0;        // where the interrupt was injected
    std::string where;           // symbol+offset
    RaceObservation observed;
};

struct RaceReport {
    RaceObservation undisturbed;
    std::uint64_t boundaries = 0;  // in the window before the natural point
    std::uint64_t runs = 0;
    std::vector<RaceRun> findings;  // the runs that differ or break an invariant
    std::string text() const;
};

// The injections the scenarios use.
namespace race {
// An input changed (`cause`) and the I/O tick (timer 0) counts out at once,
// in place of its tick that was due.
std::function<void(Terminal &)> io_tick(std::function<void(Terminal &)> cause);
// The expander's /INT (EINT16, IRQ 44) requests.
std::function<void(Terminal &)> keypad_int();
// An edge on a Wiegand input line: the card reader (connected) pulls `line`
// (0 Data0, 1 Data1) low for `width` from now.
std::function<void(Terminal &)> wiegand_edge(int line, Time width = microseconds(50));
}  // namespace race

class RaceFinder {
  public:
    explicit RaceFinder(RaceScenario scenario) : s_(std::move(scenario)) {}

    RaceObservation undisturbed();
    // One run per boundary of the window.
    RaceReport every_boundary();
    // `runs` runs, each at a boundary drawn from the window by `seed`.
    RaceReport random_boundaries(std::uint64_t seed, unsigned runs);

  private:
    struct Window {
        std::uint32_t lo = 0, hi = 0;
        std::vector<std::pair<std::uint32_t, std::string>> symbols;  // code symbols by address
    };
    // target ~0: no injection before the natural point. Counts the boundaries.
    RaceObservation run(std::uint64_t target, RaceRun *at, std::uint64_t *count);
    RaceReport report(const std::vector<std::uint64_t> &targets, std::uint64_t count,
                      RaceObservation base);

    RaceScenario s_;
    Window window_;
    bool have_window_ = false;
};

}  // namespace sim
