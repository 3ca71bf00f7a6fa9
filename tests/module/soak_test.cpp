// Many load and unload cycles with random stimuli between them: nothing
// leaks, nothing crashes, and the same seed gives the same run.
#include <random>
#include <sstream>
#include <string>

#include "support/fixture.h"

namespace {

using namespace tz2test;

// Every command but "&", which arms the watchdog for good.
const std::string kCommands = "0123VvAaBbCcDdIiJjKkNnRrSsUuQqWwTtZzEeFf@!+_ L12ab";
const std::string kKeys = "0123456789*#abcdUDLRK";

// Runs the cycles on one terminal and returns what was seen as text, so that two runs can be
// compared as strings. A cycle that fails ends the loop, and the later cycles' lines are then
// missing from the trace.
std::string soak(std::uint64_t seed, int cycles) {
    sim::Terminal::Options o;
    o.seed = seed;
    sim::Terminal t(o);
    // The picks draw from the terminal's own generator by reference, so the order of the calls to
    // pick() is part of what a seed repeats.
    std::mt19937_64 &rng = t.rng();
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    std::ostringstream trace;
    sim::Process &app = t.spawn(0, "app");
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const int loaded = t.load();
        trace << "cycle " << cycle << " load " << loaded << '\n';
        if (loaded != 0) break;
        const int fd = app.open();
        const int actions = 1 + pick(4);
        for (int a = 0; a < actions; ++a) {
            // Stimuli start 0 to 99 ms ahead, so they can overlap one another and the reads below.
            const sim::Time at = t.now() + sim::milliseconds(pick(100));
            switch (pick(6)) {
                case 0: {
                    const char key =
                        kKeys[static_cast<std::size_t>(pick(static_cast<int>(kKeys.size())))];
                    // The events run after this block has ended, so key is captured by value. A
                    // release can fall up to 418 ms ahead (99 + 20 + 299), past the end of a short
                    // read window.
                    t.events().schedule_at(at, [&t, key] { t.board().keys.press(key); });
                    t.events().schedule_at(at + sim::milliseconds(20 + pick(300)),
                                           [&t, key] { t.board().keys.release(key); });
                    break;
                }
                case 1:
                    t.board().hook.set_level_at(at, pick(2));
                    break;
                case 2:
                    t.board().tamper.set_level_at(at, pick(2));
                    t.board().bracket_tamper.set_level_at(at + sim::milliseconds(5), pick(2));
                    break;
                case 3:
                    // The ranges fill the format's 8-bit facility code and 16-bit card number; the
                    // braces fix the order of the two draws.
                    t.board().wiegand_reader().present(
                        {sim::wiegand::Format::H10301, static_cast<std::uint32_t>(pick(256)),
                         static_cast<std::uint32_t>(pick(65536))},
                        at);
                    break;
                case 4:
                    t.board().intercom_line().send_id(static_cast<unsigned>(pick(2)), 7, at);
                    break;
                default: {
                    std::string cmd;
                    for (int i = 0, n = 1 + pick(6); i < n; ++i)
                        cmd += kCommands[static_cast<std::size_t>(
                            pick(static_cast<int>(kCommands.size())))];
                    // The write is made at once, not at the drawn time.
                    trace << "write " << app.write(fd, cmd) << '\n';
                    break;
                }
            }
        }
        // Read whatever comes for a while.
        const sim::Time until = t.now() + sim::milliseconds(100 + pick(300));
        while (t.now() < until) {
            auto r = app.start_read(fd, 300);
            app.wait(r, until - t.now());
            if (!r->done) {
                // Signal 2 (SIGINT) interrupts a read still waiting at the deadline, and the extra
                // millisecond gives it time to return before the file is closed.
                app.signal(2);
                app.wait(r, sim::milliseconds(1));
            }
            trace << t.now() << " read " << r->result << ' ' << r->data.size() << '\n';
        }
        app.close(fd);
        // Keys whose release is still to come are let go before the unload.
        t.board().keys.release_all();
        const int unloaded = t.unload();
        trace << "unload " << unloaded << " leaks " << t.kernel().loader().last_leaks().size()
              << '\n';
        if (unloaded != 0 || !t.kernel().loader().last_leaks().empty()) break;
    }
    for (const sim::LogLine &l : t.log()) trace << l.time << ' ' << l.text;
    for (const std::string &e : t.errors()) trace << "ERROR " << e << '\n';
    return trace.str();
}

TEST(Soak, ThousandLoadCyclesLeaveNothingBehindAndRepeatExactly) {
    const std::string first = soak(2026, 1000);
    // The message is built only when the check fails; with no ERROR in the trace, substr would get
    // npos and throw.
    EXPECT_EQ(first.find("ERROR"), std::string::npos) << first.substr(first.find("ERROR"), 400);
    EXPECT_NE(first.find("cycle 999 load 0"), std::string::npos);
    EXPECT_EQ(first.find("leaks 1"), std::string::npos);
    EXPECT_EQ(first, soak(2026, 1000));
}

}  // namespace
