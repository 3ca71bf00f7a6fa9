// A user process that holds the device node open and reads it the way an
// application does: one blocking read at a time, given up (by a signal)
// when nothing came within a deadline.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "reader.h"
#include "terminal.h"

namespace tz2test {

class App {
  public:
    explicit App(sim::Terminal &t, int uid = 0)
        : t_(t), p_(t.spawn(uid, "app")), fd_(p_.open()), reader_(t, p_, fd_, 64) {
        EXPECT_GE(fd_, 0);
    }
    sim::Process &process() { return p_; }
    int fd() const { return fd_; }

    long write(const std::string &bytes) { return p_.write(fd_, bytes); }

    // One read of up to `count` bytes; nullopt when nothing came in time.
    std::optional<std::string> read(std::size_t count, sim::Time timeout) {
        reader_.set_count(count);
        auto r = reader_.next(t_.now() + timeout);
        if (!r) {
            r = reader_.interrupt();
            EXPECT_TRUE(r.has_value());
        }
        if (r && r->result > 0) return r->data;
        return std::nullopt;
    }
    // Everything read from now until `until`, in order.
    std::string collect(sim::Time until) {
        std::string got;
        while (t_.now() < until)
            if (auto r = read(64, until - t_.now())) got += *r;
        return got;
    }
    // Ends a read still in progress and closes the node.
    void close() {
        if (p_.busy()) {
            p_.signal(2);
            t_.run_for(sim::milliseconds(1));
        }
        if (fd_ >= 0) p_.close(fd_);
        fd_ = -1;
    }

  private:
    sim::Terminal &t_;
    sim::Process &p_;
    int fd_ = -1;
    sim::Reader reader_;
};

}  // namespace tz2test
