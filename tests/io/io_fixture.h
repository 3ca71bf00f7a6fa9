// A loaded terminal with the pins the I/O tests use configured as the load's
// pin block leaves them, a writer process with the node open and a reader
// that collects events with their times.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reader.h"
#include "support/fixture.h"

namespace tz2test {

struct Event {
    sim::Time time;
    char c;
};

// The outputs the command interpreter switches.
inline const std::vector<sim::PinId> &command_output_pins() {
    static const std::vector<sim::PinId> pins = [] {
        std::vector<sim::PinId> v;
        for (const char *name :
             {"WIEG_OUT_D0", "WIEG_OUT_D1", "BELL_ON", "OUT_C", "OUT_S", "OUT_I", "OUT_U",
              "BELL_TONE", "OUT_J", "OUT_K", "OUT_R", "OUT_D", "OUT_N", "USB_PWR1", "USB_PWR2",
              "RF_PWR"})
            v.push_back(sim::wiring::pin(name));
        return v;
    }();
    return pins;
}

class IoTest : public ProbeTest {
  protected:
    static constexpr sim::Time kTick = sim::milliseconds(10);
    static constexpr std::uint32_t kGpio = sim::S3c2410::kGpioBase;

    void SetUp() override {
        ProbeTest::SetUp();
        boot();
    }
    void TearDown() override {
        if (term && term->loaded()) close_all();
        reads.reset();
        ProbeTest::TearDown();
    }

    // Powers a fresh terminal (only one may exist at a time) and loads it.
    void reboot() {
        if (term->loaded()) close_all();
        reads.reset();
        term.reset();
        term = std::make_unique<sim::Terminal>(options());
        boot();
    }
    void boot() {
        before_load();
        configure_outputs();
        ASSERT_EQ(t().load(), 0);
        writer = &t().spawn(0, "writer");
        wfd = writer->open();
        ASSERT_GE(wfd, 0);
        reader = &t().spawn(0, "reader");
        rfd = reader->open();
        ASSERT_GE(rfd, 0);
        events.clear();
        reads = std::make_unique<sim::Reader>(t(), *reader, rfd, 1);
    }
    // Board set-up that must be in place before the module loads.
    virtual void before_load() {}

    void close_all() {
        if (reader->busy()) reader->signal(2);
        t().run_for(sim::milliseconds(1));
        reads.reset();
        reader->close(rfd);
        writer->close(wfd);
    }

    // Outputs at 0, GPB0 and GPB1 with their pull-ups off: the state the
    // load's pin configuration leaves them in.
    void configure_outputs() {
        sim::RegisterBus &bus = t().soc().bus;
        for (const sim::PinId &p : command_output_pins()) {
            const std::uint32_t con = kGpio + 0x10 * p.port, dat = con + 4;
            bus.write(con, (bus.read(con) & ~(3u << (2 * p.bit))) | (1u << (2 * p.bit)));
            bus.write(dat, bus.read(dat) & ~(1u << p.bit));
        }
        bus.write(kGpio + 0x18, bus.read(kGpio + 0x18) | 3u);
    }

    // A pin's latch and level set from outside, before a command changes it.
    void force_pin(sim::PinId p, int level) {
        sim::RegisterBus &bus = t().soc().bus;
        const std::uint32_t dat = kGpio + 0x10 * p.port + 4;
        const std::uint32_t v = bus.read(dat);
        bus.write(dat, level ? v | (1u << p.bit) : v & ~(1u << p.bit));
    }

    long write(const std::string &bytes) { return writer->write(wfd, bytes); }

    // Runs the terminal for `d`, collecting what the reader gets.
    void run(sim::Time d) {
        reads->run_until(t().now() + d, [this](const sim::Reader::Read &r) {
            if (r.result == 1) events.push_back({r.time, r.data[0]});
        });
    }
    std::string event_text() const {
        std::string s;
        for (const Event &e : events) s += e.c;
        return s;
    }
    std::vector<Event> events_of(char c) const {
        std::vector<Event> out;
        for (const Event &e : events)
            if (e.c == c) out.push_back(e);
        return out;
    }

    // The start of timer 0's current period; the tick runs just after it.
    sim::Time last_reload() const { return term->soc().pwm.period_start(0); }
    // Runs to `offset` into the next timer-0 period.
    void run_to_next_period(sim::Time offset = 0) {
        run(last_reload() + kTick + offset - t().now());
    }
    unsigned long ticks() const { return term->kernel().irq_line(10).count; }

    template <typename T>
    T &var(const char *name) {
        return module_global<T>(name);
    }

    sim::Process *writer = nullptr;
    sim::Process *reader = nullptr;
    int wfd = -1, rfd = -1;
    std::vector<Event> events;

  private:
    std::unique_ptr<sim::Reader> reads;
};

}  // namespace tz2test
