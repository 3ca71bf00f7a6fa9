// A task that sleeps runs the scheduler's loop on its own stack: the run
// order, where each task resumes, and what the loop hands back to the
// scheduler's stack (another task, a run's end, its last millisecond, a
// predicate that holds) must be the scheduler's own.
#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace tz2test;

// What a task saw when it ran.
struct Turn {
    int id;
    int round;
    std::uint64_t jiffy;
    sim::Time at;
};

void sleep_jiffies(long n) {
    get_current()->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(n);
}

using SleepInPlace = TerminalTest;

// Forty threads sleeping for one to five jiffies each turn, so that at a tick
// sometimes one wakes (its loop picks itself) and sometimes several (it hands
// the CPU to the first). The order is the kernel's: woken at the tick by
// expiry, then the order they armed, and run in the order woken; each turn at
// the tick's time; one switch a turn, in place or not.
TEST_F(SleepInPlace, ManyTasksRunInTheSchedulersOrderAtTheirTicks) {
    constexpr int kTasks = 40, kRounds = 12;
    auto &k = t().kernel();
    const auto timeout = [](int id, int round) { return 1 + (id * 7 + round * 3) % 5; };
    std::vector<Turn> seen;
    for (int id = 0; id < kTasks; ++id)
        k.spawn(sim::TaskKind::KernelThread, "t" + std::to_string(id), 0, [&, id] {
            for (int round = 0; round < kRounds; ++round) {
                seen.push_back({id, round, k.jiffies64(), k.now()});
                if (round + 1 < kRounds) sleep_jiffies(timeout(id, round));
            }
        });
    const std::uint64_t switches_before = k.switches();
    const std::uint64_t j0 = k.jiffies64();
    t().run_for(milliseconds(10) * (kRounds * 5 + 2));

    // The reference: timers armed in turn order, woken at their tick by
    // (expiry, arming), each woken task running once in that order.
    struct Armed {
        std::uint64_t expire, seq;
        int id, round;
    };
    std::vector<Turn> want;
    std::vector<Armed> armed;
    std::uint64_t seq = 0;
    const auto turn = [&](int id, int round, std::uint64_t j) {
        want.push_back({id, round, j, 0});
        if (round + 1 < kRounds)
            armed.push_back({j + static_cast<std::uint64_t>(timeout(id, round)), seq++, id, round + 1});
    };
    for (int id = 0; id < kTasks; ++id) turn(id, 0, j0);
    for (std::uint64_t j = j0 + 1; !armed.empty(); ++j) {
        std::vector<Armed> due;
        std::erase_if(armed, [&](const Armed &a) {
            if (a.expire > j) return false;
            due.push_back(a);
            return true;
        });
        std::sort(due.begin(), due.end(), [](const Armed &a, const Armed &b) {
            return std::tie(a.expire, a.seq) < std::tie(b.expire, b.seq);
        });
        for (const Armed &a : due) turn(a.id, a.round, j);
    }
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].id, want[i].id) << "turn " << i;
        EXPECT_EQ(seen[i].round, want[i].round) << "turn " << i;
        EXPECT_EQ(seen[i].jiffy, want[i].jiffy) << "turn " << i;
        // Tick n is at n jiffies of simulated time.
        if (seen[i].jiffy != j0) {
            EXPECT_EQ(seen[i].at, milliseconds(10) * static_cast<sim::Time>(seen[i].jiffy))
                << "turn " << i;
        }
    }
    EXPECT_EQ(k.switches() - switches_before, std::uint64_t{kTasks} * kRounds);
}

// One thread counting a turn a jiffy: a predicate that holds after its fifth
// turn ends the run there, with the thread asleep in its loop; the next runs
// take it up at its next ticks. A predicate that throws reaches the run's
// caller, not the thread's frames, and the thread goes on as well.
TEST_F(SleepInPlace, APredicateEndsTheRunWhileTheTaskSleepsAndTheNextRunTakesItUp) {
    auto &k = t().kernel();
    std::vector<sim::Time> at;
    k.spawn(sim::TaskKind::KernelThread, "counter", 0, [&] {
        for (;;) {
            at.push_back(k.now());
            sleep_jiffies(1);
        }
    });
    const sim::Time start = t().now();
    EXPECT_TRUE(t().run_until([&] { return at.size() == 5; }, seconds(1)));
    ASSERT_EQ(at.size(), 5u);
    EXPECT_EQ(t().now(), at[4]);
    EXPECT_LT(at[4], start + milliseconds(50));

    t().run_for(milliseconds(30));
    ASSERT_EQ(at.size(), 8u);
    for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(at[i], at[4] + milliseconds(10) * (i - 4));

    EXPECT_THROW(t().run_until(
                     [&]() -> bool {
                         if (at.size() == 10) throw std::runtime_error("stop");
                         return false;
                     },
                     seconds(1)),
                 std::runtime_error);
    EXPECT_EQ(at.size(), 10u);
    EXPECT_EQ(t().now(), at[9]);
    t().run_for(milliseconds(20));
    ASSERT_EQ(at.size(), 12u);
    EXPECT_EQ(at[11], at[9] + milliseconds(20));
}

// An interrupt taken while a thread sleeps in place: in the run's last
// millisecond its handler runs on the idle context, where the run's end
// stops it mid-delay and the next run finishes it; earlier it runs where
// the loop is, to its end, past the run's end.
struct LastMillisecond {
    sim::Time lead;   // before the run's end
    sim::Time delay;  // the handler's busy wait
    bool stopped;     // by the run's end
};

class SleepInPlaceHandler : public TerminalTest,
                            public ::testing::WithParamInterface<LastMillisecond> {};

TEST_P(SleepInPlaceHandler, TheRunsEndStopsAHandlerOnlyInItsLastMillisecond) {
    const LastMillisecond c = GetParam();
    auto &k = t().kernel();
    int turns = 0;
    k.spawn(sim::TaskKind::KernelThread, "ticker", 0, [&] {
        for (;;) {
            ++turns;
            sleep_jiffies(1);
        }
    });
    t().run_for(milliseconds(15));  // the thread asleep, its loop in place
    const sim::Time end = t().now() + milliseconds(40);
    sim::Time started = -1, ended = -1;
    k.inject_interrupt(end - c.lead, [&] {
        started = k.now();
        udelay(static_cast<unsigned long>(c.delay / 1000));
        ended = k.now();
    });
    const int turns_before = turns;
    t().run_for(milliseconds(40));
    EXPECT_EQ(started, end - c.lead);
    EXPECT_EQ(turns - turns_before, 4);
    if (c.stopped) {
        EXPECT_EQ(t().now(), end);
        EXPECT_EQ(ended, -1);
        t().run_for(milliseconds(1));
    } else {
        EXPECT_EQ(t().now(), end - c.lead + c.delay);
    }
    EXPECT_EQ(ended, end - c.lead + c.delay);
    t().run_for(milliseconds(20));
    EXPECT_EQ(turns - turns_before, 6);
}

INSTANTIATE_TEST_SUITE_P(Leads, SleepInPlaceHandler,
                         ::testing::Values(LastMillisecond{microseconds(200), microseconds(500), true},
                                           LastMillisecond{milliseconds(2), microseconds(2500), false}));

}  // namespace
