#include <gtest/gtest.h>

#include <string>

#include "kernel/event_queue.h"

namespace {

TEST(EventQueue, RunsByTimeThenBySchedulingOrder) {
    sim::EventQueue q;
    std::string order;
    q.schedule_at(20, [&] { order += 'c'; });
    q.schedule_at(10, [&] { order += 'a'; });
    q.schedule_at(10, [&] { order += 'b'; });
    q.schedule_at(10, [&] {
        order += 'x';
        q.schedule_in(0, [&] { order += 'y'; });  // same time, after those already queued
    });
    while (q.run_next()) {
    }
    EXPECT_EQ(order, "abxyc");
    EXPECT_EQ(q.now(), 20);
}

TEST(EventQueue, CancelledEventsNeverRunAndIdsAreNotReused) {
    sim::EventQueue q;
    int runs = 0;
    const auto a = q.schedule_at(5, [&] { ++runs; });
    EXPECT_TRUE(q.pending(a));
    EXPECT_TRUE(q.cancel(a));
    EXPECT_FALSE(q.cancel(a));
    EXPECT_FALSE(q.pending(a));
    const auto b = q.schedule_at(7, [&] { runs += 10; });  // reuses the slot
    EXPECT_NE(a, b);
    EXPECT_FALSE(q.cancel(a));
    EXPECT_EQ(q.next_time(), 7);
    EXPECT_TRUE(q.run_next());
    EXPECT_EQ(runs, 10);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.next_time(), sim::kNever);
}

TEST(EventQueue, RunNextHonoursTheLimitAndThePastIsNow) {
    sim::EventQueue q;
    q.schedule_at(100, [] {});
    EXPECT_FALSE(q.run_next(99));
    q.set_now(50);
    bool ran = false;
    q.schedule_at(10, [&] { ran = true; });  // in the past: runs at now
    EXPECT_EQ(q.next_time(), 50);
    EXPECT_TRUE(q.run_next(50));
    EXPECT_TRUE(ran);
    EXPECT_EQ(q.now(), 50);
}

}  // namespace
