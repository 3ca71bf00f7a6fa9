// The one reading process and the programs of a user process: reads handed on
// with their times, a read in flight ended by a signal, programs queued one
// behind the other, each system call taking the signals on its way back.
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "reader.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

constexpr long kErestartsys = -512;

class ReaderProcessTest : public TerminalTest {
  protected:
    void SetUp() override {
        TerminalTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        t().run_for(milliseconds(1));
        fd = p().open();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (proc_ != nullptr && !proc_->busy()) proc_->close(fd);
        TerminalTest::TearDown();
    }
    sim::Process &p() {
        if (proc_ == nullptr) proc_ = &t().spawn(0, "app");
        return *proc_;
    }
    int fd = -1;

  private:
    sim::Process *proc_ = nullptr;
};

TEST_F(ReaderProcessTest, HandsOnEachReadWithItsTimeAndEndsOneInFlightBySignal) {
    sim::Reader r(t(), p(), fd, 1);
    // Nothing to read: the deadline passes with the read still in flight.
    EXPECT_FALSE(r.next(t().now() + milliseconds(50)).has_value());
    EXPECT_TRUE(r.in_flight());
    const sim::Time pressed = t().now();
    t().board().keys.press('5');
    const auto got = r.next(t().now() + milliseconds(200));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->result, 1);
    EXPECT_EQ(got->data, "5");
    EXPECT_EQ(got->time, t().now());
    EXPECT_GT(got->time, pressed);
    EXPECT_FALSE(r.in_flight());
    // A read started and left waiting is ended the way a user ends it.
    EXPECT_FALSE(r.next(t().now() + milliseconds(20)).has_value());
    const auto ended = r.interrupt();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->result, kErestartsys);
    EXPECT_FALSE(p().busy());
    EXPECT_FALSE(r.interrupt().has_value());  // nothing in flight any more
}

TEST_F(ReaderProcessTest, QueuedProgramsRunInOrderAndEachCallTakesItsSignals) {
    std::vector<std::string> order;
    std::vector<sim::Reader::Read> reads;
    std::optional<long> again;
    // A program reading in a loop until a read fails, then reading once more:
    // the signal that ended the loop was taken on that read's way back, so
    // the next read waits again. A second program waits behind it; a third
    // is dropped before it starts.
    auto loop = p().queue_program([&](sim::Call &c) {
        order.push_back("loop");
        c.result = sim::Reader::read_in_program(
            t(), p(), fd, 1, [&](const sim::Reader::Read &r) { reads.push_back(r); });
        again = p().sys_read(fd, sim::Process::kBuffer, 1);
    });
    auto after = p().queue_program([&](sim::Call &) { order.push_back("after"); });
    t().board().keys.press('7');
    t().run_for(milliseconds(100));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].data, "7");
    p().signal(SIGINT);
    t().run_for(milliseconds(5));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].result, kErestartsys);
    EXPECT_EQ(loop->result, kErestartsys);
    EXPECT_FALSE(again.has_value());  // waiting in its read
    EXPECT_FALSE(loop->done);
    EXPECT_FALSE(after->done);
    bool third_ran = false;
    auto third = p().queue_program([&](sim::Call &) { third_ran = true; });
    p().drop_queued();
    p().signal(SIGINT);
    t().run_for(milliseconds(5));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, kErestartsys);
    EXPECT_TRUE(loop->done);
    EXPECT_EQ(order, (std::vector<std::string>{"loop"}));  // dropped with the third
    EXPECT_FALSE(after->done);
    EXPECT_FALSE(third_ran);
    EXPECT_FALSE(third->done);
    EXPECT_FALSE(p().busy());
}

TEST_F(ReaderProcessTest, AProgramQueuedBehindAnotherStartsWhenItReturns) {
    std::vector<std::string> order;
    auto first = p().queue_program([&](sim::Call &c) {
        order.push_back("first");
        c.result = p().sys_read(fd, sim::Process::kBuffer, 1);
    });
    auto second = p().queue_program([&](sim::Call &c) {
        order.push_back("second at " + std::to_string(t().now()));
        c.result = 0;
    });
    t().run_for(milliseconds(10));
    EXPECT_EQ(order, (std::vector<std::string>{"first"}));
    t().board().keys.press('8');
    t().run_for(milliseconds(100));
    ASSERT_TRUE(first->done);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(first->result, 1);
    EXPECT_EQ(second->finished, first->finished);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second at " +
                                                            std::to_string(first->finished)}));
}

}  // namespace
