// Presses whose only wake comes while the keypad thread is in a pass that
// cannot see them: the pass a release started, and a pass that gave up on
// the expander.
#include "support/event_reader.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

// About 48 ms with no key down, a little less with one.
constexpr sim::Time kPass = milliseconds(50);

class WakeTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        t().run_for(milliseconds(1));
    }
    sim::KeyMatrix &keys() { return t().board().keys; }
    // One press read as it should be: within two passes of going down.
    void press_and_expect_read(char key, int hold_ms) {
        EventReader &r = reader();
        const std::size_t before = r.events().size();
        const sim::Time pressed = t().now();
        keys().press(key);
        r.run_for(milliseconds(hold_ms));
        keys().release(key);
        r.run_for(milliseconds(300));
        ASSERT_EQ(r.events().size(), before + 1) << "read: " << r.text();
        EXPECT_EQ(r.events().back().c, key);
        EXPECT_LT(r.events().back().time - pressed, 2 * kPass);
    }
};

struct AfterRelease {
    char first;
    char second;
    int gap_ms;   // from the first key's release to the second's press
    int hold_ms;  // of the second
};
void PrintTo(const AfterRelease &c, std::ostream *os) {
    *os << c.first << c.second << " gap " << c.gap_ms << " hold " << c.hold_ms;
}

class AfterReleaseTest : public WakeTest, public ::testing::WithParamInterface<AfterRelease> {};

// The release wakes a pass; the second key goes down while it runs, too late
// for its scans, and is up again before a timeout pass would look.
TEST_P(AfterReleaseTest, PressDuringTheReleasePassIsRead) {
    const AfterRelease &c = GetParam();
    EventReader &r = reader();
    r.run_for(milliseconds(300));
    keys().press(c.first);
    r.run_for(milliseconds(150));
    keys().release(c.first);
    r.run_for(milliseconds(c.gap_ms));
    ASSERT_EQ(r.text(), std::string(1, c.first));
    press_and_expect_read(c.second, c.hold_ms);
}

std::vector<AfterRelease> after_release_cases() {
    std::vector<AfterRelease> out;
    // Second keys in each row. Held 40 ms, a key in row 0 (scanned first)
    // still spans the last scan of one pass and the first of the next; in a
    // later row such a press can fall between its row's scans.
    for (const auto &[first, second] :
         {std::pair{'5', '8'}, {'K', '#'}, {'5', '4'}, {'K', 'U'}, {'5', '5'}})
        for (int gap = 0; gap <= 50; gap += 5)
            for (int hold : {40, 60, 90}) {
                if (hold == 40 && second != '8' && second != '#') continue;
                // The same key again is a new press once its row read open
                // and the keys stayed so for the release's quiet time: 26 ms
                // after the release at most in row 1; sooner it may be the
                // same press chattering.
                out.push_back({first, second, second == first ? gap + 26 : gap, hold});
            }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Gaps, AfterReleaseTest, ::testing::ValuesIn(after_release_cases()),
                         [](const auto &info) {
                             const AfterRelease &c = info.param;
                             auto name = [](char k) {
                                 return k == '#' ? std::string("Hash") : std::string(1, k);
                             };
                             return name(c.first) + "Then" + name(c.second) + "Gap" +
                                    std::to_string(c.gap_ms) + "Hold" + std::to_string(c.hold_ms);
                         });

struct Outage {
    int phase_ms;   // from a key's release (which wakes a pass) to the outage
    int absent_ms;
};
void PrintTo(const Outage &c, std::ostream *os) {
    *os << "gone " << c.phase_ms << " ms into the pass for " << c.absent_ms << " ms";
}

class OutageTest : public WakeTest, public ::testing::WithParamInterface<Outage> {};

// The expander goes while a pass runs and comes back before the next: the
// pass gives up half way, with the expander perhaps driving one row only, so
// that a press in another row changes nothing it would signal.
TEST_P(OutageTest, KeysAreReadOnceTheExpanderIsBack) {
    const Outage &c = GetParam();
    EventReader &r = reader();
    r.run_for(milliseconds(300));
    keys().press('2');
    ASSERT_TRUE(r.wait_for(1, milliseconds(100)));
    r.run_for(milliseconds(100));
    keys().release('2');
    r.run_for(milliseconds(c.phase_ms));
    t().board().expander.set_absent(true);
    r.run_for(milliseconds(c.absent_ms));
    t().board().expander.set_absent(false);
    for (char k : {'9', '5', 'K'}) press_and_expect_read(k, 60);
}

std::vector<Outage> outage_cases() {
    std::vector<Outage> out;
    for (int phase = 0; phase < 50; phase += 4)
        for (int absent : {2, 20, 150}) out.push_back({phase, absent});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest, ::testing::ValuesIn(outage_cases()),
                         [](const auto &info) {
                             return "At" + std::to_string(info.param.phase_ms) + "msFor" +
                                    std::to_string(info.param.absent_ms) + "ms";
                         });

}  // namespace
