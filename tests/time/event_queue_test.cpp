#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "time/event_queue.h"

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

// Kept events share the callbacks' order: time, then when each was scheduled.
TEST(EventQueue, KeptEventsRunInOrderWithCallbacksAndCanBeMovedOrCancelled) {
    sim::EventQueue q;
    std::string order;
    auto mark = [](void *s, unsigned c) { *static_cast<std::string *>(s) += static_cast<char>(c); };
    sim::Timer a(mark, &order, 'a'), b(mark, &order, 'b'), c(mark, &order, 'c'),
        d(mark, &order, 'd');
    q.schedule(a, 10);
    q.schedule_at(10, [&] { order += 'x'; });
    q.schedule(b, 10);
    q.schedule(c, 5);
    q.schedule(d, 7);
    q.schedule(c, 10);  // moved: now behind b
    q.cancel(d);
    EXPECT_FALSE(d.pending());
    EXPECT_TRUE(c.pending());
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(q.next_time(), 10);
    while (q.run_next()) {
    }
    EXPECT_EQ(order, "axbc");
    EXPECT_FALSE(a.pending());
    q.schedule(a, 3);  // in the past: now
    EXPECT_EQ(q.next_time(), 10);
}

// A heap with removals from the middle still runs everything in order.
TEST(EventQueue, ManyKeptEventsWithRemovalsRunSorted) {
    sim::EventQueue q;
    std::vector<unsigned> ran;
    auto note = [](void *v, unsigned i) { static_cast<std::vector<unsigned> *>(v)->push_back(i); };
    std::vector<std::unique_ptr<sim::Timer>> ts;
    for (unsigned i = 0; i < 64; ++i) ts.push_back(std::make_unique<sim::Timer>(note, &ran, i));
    for (unsigned i = 0; i < 64; ++i) q.schedule(*ts[i], static_cast<sim::Time>((i * 37) % 64));
    for (unsigned i = 0; i < 64; i += 3) q.cancel(*ts[i]);
    ts[5].reset();  // destroyed while pending: leaves the queue
    while (q.run_next()) {
    }
    std::vector<unsigned> want;
    for (unsigned t = 0; t < 64; ++t)
        for (unsigned i = 0; i < 64; ++i)
            if ((i * 37) % 64 == t && i % 3 != 0 && i != 5) want.push_back(i);
    EXPECT_EQ(ran, want);
}

TEST(EventQueue, AKeptEventOutlivingItsQueueIsNotPending) {
    sim::Timer t([](void *, unsigned) {}, nullptr);
    {
        sim::EventQueue q;
        q.schedule(t, 5);
        EXPECT_TRUE(t.pending());
    }
    EXPECT_FALSE(t.pending());
}

// The hot event beside the heap changes no order: the same script of
// periodic, moved, cancelled and destroyed events runs identically whether
// its two periodic events are frequent (one is the hot event, the other
// finds the place taken) or not.
std::string periodic_script(sim::Timer::Rate rate) {
    struct State {
        sim::EventQueue q;
        std::string log;
        std::unique_ptr<sim::Timer> fast, second, other;
        int fast_runs = 0;
    } s;
    auto note = [](State &st, char c) {
        st.log += c;
        st.log += std::to_string(st.q.now());
        st.log += ' ';
    };
    s.fast = std::make_unique<sim::Timer>(
        [](void *p, unsigned) {
            auto &st = *static_cast<State *>(p);
            st.log += 'f';
            st.log += std::to_string(st.q.now()) + ' ';
            if (++st.fast_runs < 40) st.q.schedule(*st.fast, st.q.now() + 3);
        },
        &s, 0, rate);
    s.second = std::make_unique<sim::Timer>(
        [](void *p, unsigned) {
            auto &st = *static_cast<State *>(p);
            st.log += 's';
            st.log += std::to_string(st.q.now()) + ' ';
            if (st.q.now() < 90) st.q.schedule(*st.second, st.q.now() + 6);
        },
        &s, 0, rate);
    s.other = std::make_unique<sim::Timer>(
        [](void *p, unsigned) { static_cast<State *>(p)->log += "o "; }, &s);
    s.q.schedule(*s.fast, 3);
    s.q.schedule(*s.second, 3);  // the same time: behind the first
    s.q.schedule(*s.other, 9);
    for (int t = 0; t < 120; t += 9) s.q.schedule_at(t, [&s, note] { note(s, 'c'); });
    int steps = 0;
    while (s.q.run_next(60)) {
        if (++steps == 5) s.q.schedule(*s.fast, s.q.now() + 1);  // moved while pending
        if (steps == 9) s.q.cancel(*s.second);
        if (steps == 10) s.q.schedule(*s.second, s.q.now());  // again, now
    }
    s.log += "| " + std::to_string(s.q.size()) + " next " + std::to_string(s.q.next_time()) + " ";
    s.fast.reset();  // destroyed while pending
    while (s.q.run_next()) {
    }
    s.log += " | " + std::to_string(s.q.now()) + (s.q.empty() ? " empty" : " left");
    return s.log;
}

TEST(EventQueue, AFrequentEventBesideTheHeapKeepsTheOrder) {
    const std::string plain = periodic_script(sim::Timer::Rate::Normal);
    EXPECT_EQ(periodic_script(sim::Timer::Rate::Frequent), plain);
    EXPECT_NE(plain.find("s22 f22"), std::string::npos) << plain;  // a tie with the hot event
    EXPECT_NE(plain.find("empty"), std::string::npos) << plain;
}

}  // namespace
