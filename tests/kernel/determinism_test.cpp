// The same inputs and seed give the same run, byte for byte.
#include <random>
#include <sstream>

#include "test_module.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

// Readers, producers in interrupt context and log lines, at times drawn
// from the terminal's generator; returns everything observable, stamped.
std::string run_script(std::uint64_t seed) {
    sim::Terminal::Options o;
    o.module_path = tz2test::test_module_path();
    o.seed = seed;
    sim::Terminal t(o);
    std::ostringstream trace;
    // Two failed loads would compare equal, which is why the test also looks for "switches" in the
    // trace.
    if (t.load() != 0) return "load failed";
    auto store = reinterpret_cast<void (*)(unsigned char)>(t.symbol("probe_store_event"));
    auto log = reinterpret_cast<void (*)(const char *)>(t.symbol("probe_log"));
    sim::Process &a = t.spawn(0, "a");
    sim::Process &b = t.spawn(0, "b");
    const int fa = a.open(), fb = b.open();
    std::uniform_int_distribution<int> delay(1, 5000);
    for (int i = 0; i < 40; ++i) {
        auto ca = a.start_read(fa, 4);
        auto cb = b.start_read(fb, 4);
        // Delays come from the terminal's own seeded generator, so the seed alone decides them. At
        // most 5 ms, they fall well inside the 20 ms wait below.
        const sim::Time at = t.now() + sim::microseconds(delay(t.rng()));
        const unsigned char c = static_cast<unsigned char>('a' + i % 26);
        // Captured by value, because the handler runs later, while run_until advances the time.
        t.kernel().inject_interrupt(at, [store, c] { store(c); });
        t.run_until([&] { return ca->done || cb->done; }, sim::milliseconds(20));
        t.run_in_kernel([&] { log(ca->done ? "a\n" : "b\n"); });
        trace << t.now() << ' ' << ca->done << cb->done << ' ' << ca->data << cb->data << '\n';
        // One event may satisfy just one of the two readers. Interrupt whichever is still blocked,
        // so that both can start a new read in the next round.
        if (a.busy()) a.signal(2);
        if (b.busy()) b.signal(2);
        t.run_for(sim::microseconds(delay(t.rng())));
    }
    a.close(fa);
    b.close(fb);
    for (const sim::LogLine &l : t.log()) trace << l.time << ' ' << l.text;
    // The switch count exposes a scheduling difference that left the data and times alike.
    trace << "switches " << t.kernel().switches() << '\n';
    return trace.str();
}

TEST(Determinism, SameSeedGivesTheSameRunAndAnotherSeedAnother) {
    const std::string first = run_script(7);
    EXPECT_EQ(first, run_script(7));
    // Guards against a trace that ignores the seed, which would make the equality above
    // meaningless.
    EXPECT_NE(first, run_script(8));
    EXPECT_NE(first.find("switches"), std::string::npos);
}

}  // namespace
