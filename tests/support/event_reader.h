// A process that keeps a read of the device node in flight and collects what
// it reads, with the simulated time of each read's return.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "reader.h"
#include "terminal.h"

namespace tz2test {

class EventReader {
  public:
    struct Event {
        sim::Time time;
        char c;
    };

    explicit EventReader(sim::Terminal &t) : t_(t), p_(t.spawn(0, "reader")) {
        fd_ = p_.open();
        reader_ = std::make_unique<sim::Reader>(t, p_, fd_, 1);
    }
    ~EventReader() {
        reader_.reset();
        if (fd_ >= 0) p_.close(fd_);
    }
    int fd() const { return fd_; }

    // Runs the simulation for `d`, reading all the while.
    void run_for(sim::Time d) {
        reader_->run_until(t_.now() + d, [this](const sim::Reader::Read &r) { take(r); });
    }
    // Reads until `n` more events arrived or `limit` passed; true if they did.
    bool wait_for(std::size_t n, sim::Time limit) {
        const std::size_t want = events_.size() + n;
        const sim::Time end = t_.now() + limit;
        while (events_.size() < want && t_.now() < end) {
            const auto r = reader_->next(end);
            if (!r) break;
            take(*r);
        }
        return events_.size() >= want;
    }

    const std::vector<Event> &events() const { return events_; }
    std::string text() const {
        std::string s;
        for (const Event &e : events_) s += e.c;
        return s;
    }
    void clear() { events_.clear(); }

  private:
    void take(const sim::Reader::Read &r) {
        if (r.result == 1) events_.push_back({r.time, r.data[0]});
    }

    sim::Terminal &t_;
    sim::Process &p_;
    int fd_ = -1;
    std::unique_ptr<sim::Reader> reader_;
    std::vector<Event> events_;
};

// A terminal test with one reading process, started when first asked for
// (or by start_reader) and ended before the terminal's own checks.
class ReaderTest : public TerminalTest {
  protected:
    void TearDown() override {
        end_reader();
        TerminalTest::TearDown();
    }
    EventReader &reader() {
        if (!reader_) start_reader();
        return *reader_;
    }
    void start_reader() { reader_ = std::make_unique<EventReader>(t()); }
    void end_reader() { reader_.reset(); }
    sim::I2cBus &bus() { return t().soc().i2c; }

  private:
    std::unique_ptr<EventReader> reader_;
};

}  // namespace tz2test
