// A process that keeps a read of the device node in flight and collects what
// it reads, with the simulated time of each read's return.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "terminal.h"

namespace tz2test {

class EventReader {
  public:
    struct Event {
        sim::Time time;
        char c;
    };

    explicit EventReader(sim::Terminal &t) : t_(t), p_(t.spawn(0, "reader")) { fd_ = p_.open(); }
    ~EventReader() {
        if (call_ && !call_->done) {
            p_.signal(2);
            p_.wait(call_, sim::milliseconds(10));
        }
        if (fd_ >= 0) p_.close(fd_);
    }
    int fd() const { return fd_; }

    // Runs the simulation for `d`, reading all the while.
    void run_for(sim::Time d) {
        const sim::Time end = t_.now() + d;
        for (;;) {
            if (!call_) call_ = p_.start_read(fd_, 1);
            if (!t_.run_until([this] { return call_->done; }, end - t_.now())) return;
            if (call_->result == 1) events_.push_back({t_.now(), call_->data[0]});
            call_.reset();
            if (t_.now() >= end) return;
        }
    }
    // Reads until `n` more events arrived or `limit` passed; true if they did.
    bool wait_for(std::size_t n, sim::Time limit) {
        const std::size_t want = events_.size() + n;
        const sim::Time end = t_.now() + limit;
        while (events_.size() < want && t_.now() < end) {
            if (!call_) call_ = p_.start_read(fd_, 1);
            if (!t_.run_until([this] { return call_->done; }, end - t_.now())) break;
            if (call_->result == 1) events_.push_back({t_.now(), call_->data[0]});
            call_.reset();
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
    sim::Terminal &t_;
    sim::Process &p_;
    int fd_ = -1;
    std::shared_ptr<sim::Call> call_;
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
