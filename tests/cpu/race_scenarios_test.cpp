// The race finder over the Wiegand tasklet hand-over (the frame's last edge
// while the tasklet takes the one before) and the keypad pass (a key pressed
// while a pass runs). On the shipped object neither finds anything; here a
// few boundaries drawn per seed, TZ2_RACE_ALL=1 takes every one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "board/board.h"
#include "cpu/race_finder.h"
#include "kernel/kernel.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"

namespace {

using sim::milliseconds;

// Reads the node in a loop into obs.events (at the end of the run).
struct LoopReader {
    sim::Process *p = nullptr;
    int fd = -1;
    std::shared_ptr<sim::Call> call;
    std::string got;
    void start(sim::Terminal &t) {
        p = &t.spawn(0, "reader");
        fd = p->open();
        call = p->start_program([this](sim::Call &c) {
            sim::Kernel &k = sim::Kernel::get();
            for (;;) {
                const long n = k.vfs().read(p->task(), fd, sim::Process::kBuffer, 64);
                if (n <= 0) break;
                got += p->peek(sim::Process::kBuffer, static_cast<std::size_t>(n));
            }
            c.result = 0;
        });
    }
};

sim::RaceReport search(const sim::RaceScenario &s) {
    sim::RaceFinder f(s);
    sim::RaceReport r = std::getenv("TZ2_RACE_ALL") ? f.every_boundary() : f.random_boundaries(7, 10);
    std::cout << r.text();
    return r;
}

TEST(RaceScenarios, WiegandTaskletHandOver) {
    sim::RaceScenario s;
    s.window = "wieg_in_bh";
    s.inject = sim::race::wiegand_edge(1);
    s.run = [](sim::Terminal &t, sim::RaceControl &control, sim::RaceObservation &obs) {
        auto &reader = t.board().wiegand_reader();
        sim::Process &app = t.spawn(0, "app");
        const int fd = app.open();
        app.write(fd, "E");
        t.run_for(milliseconds(1200));
        LoopReader r;
        r.start(t);
        const sim::Time start = t.now() + milliseconds(5);
        reader.send("+_+_+", start);
        control.begin_when([&t, start] { return t.now() >= start + milliseconds(8); });
        t.run_until([&] { return t.now() >= start + milliseconds(10); }, milliseconds(20));
        control.natural();
        t.run_for(milliseconds(400));
        obs.events = r.got;
    };
    const sim::RaceReport rep = search(s);
    EXPECT_EQ(rep.undisturbed.events, std::string("[+_+_++]") + '\0');
    EXPECT_THAT(rep.findings, ::testing::IsEmpty()) << rep.text();
}

TEST(RaceScenarios, KeypadPass) {
    sim::RaceScenario s;
    s.window = "key_bh";
    s.inject = [](sim::Terminal &t) { t.board().keys.press('5'); };
    s.run = [](sim::Terminal &t, sim::RaceControl &control, sim::RaceObservation &obs) {
        LoopReader r;
        r.start(t);
        t.run_for(milliseconds(50));
        t.board().keys.press('1');
        t.run_for(milliseconds(100));
        t.board().keys.release('1');
        control.begin();
        t.run_for(milliseconds(100));
        control.natural();
        t.run_for(milliseconds(150));
        t.board().keys.release('5');
        t.run_for(milliseconds(300));
        obs.events = r.got;
    };
    const sim::RaceReport rep = search(s);
    EXPECT_EQ(rep.undisturbed.events, "15");
    EXPECT_THAT(rep.findings, ::testing::IsEmpty()) << rep.text();
}

}  // namespace
