// Keys typed the way fast PIN entry types them: a second key down before the
// first is up, a key going down while a pass runs, contacts that chatter,
// and a key pressed again right after an indicator write. Each case is a
// script of contact changes at fixed times, read through the device node.
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "support/event_reader.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

class ScriptTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        t().run_for(milliseconds(1));
        reader().run_for(milliseconds(300));  // the thread asleep, far from its timeout
        t0 = t().now();
    }
    sim::KeyMatrix &keys() { return t().board().keys; }
    // Schedules `fn` at `at` after the script's start.
    void at(sim::Time at, std::function<void()> fn) {
        t().events().schedule_at(t0 + at, std::move(fn));
    }
    void press(char k, sim::Time at_, sim::Time hold) {
        at(at_, [this, k] { keys().press(k); });
        at(at_ + hold, [this, k] { keys().release(k); });
    }
    // Runs, reading, to `until` after the script's start.
    std::string read_until(sim::Time until) {
        reader().run_for(t0 + until - t().now());
        return reader().text();
    }
    sim::Time t0 = 0;
};

std::string key_name(char k) {
    switch (k) {
        case '*':
            return "Star";
        case '#':
            return "Hash";
        default:
            return std::string(1, k);
    }
}

// Rollover: the second key goes down `overlap` before the first comes up.
// Keys of one column in rows 0 and 1 ("8" then "2") change nothing /INT
// would tell: that column is already low with every row driven.
struct Pair {
    char first;
    char second;
    int overlap_ms;
};
void PrintTo(const Pair &c, std::ostream *os) {
    *os << c.first << c.second << " overlap " << c.overlap_ms;
}

class RolloverTest : public ScriptTest, public ::testing::WithParamInterface<Pair> {};

constexpr int kRolloverHoldMs = 120;

TEST_P(RolloverTest, BothKeysAreReadInOrder) {
    const Pair &c = GetParam();
    press(c.first, 0, milliseconds(kRolloverHoldMs));
    press(c.second, milliseconds(kRolloverHoldMs - c.overlap_ms), milliseconds(kRolloverHoldMs));
    EXPECT_EQ(read_until(milliseconds(600)), std::string({c.first, c.second}));
}

std::vector<Pair> digit_pairs() {
    std::vector<Pair> out;
    const std::string digits = "0123456789";
    for (char a : digits)
        for (char b : digits)
            if (a != b)
                for (int overlap = 10; overlap <= 60; overlap += 10) out.push_back({a, b, overlap});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Digits, RolloverTest, ::testing::ValuesIn(digit_pairs()), [](const auto &info) {
        const Pair &c = info.param;
        return std::string({c.first, c.second}) + "Overlap" + std::to_string(c.overlap_ms);
    });

// The first key wakes a pass; the second goes down `after` it, in another
// column and an earlier row (the one a scan reports while both are down),
// while that pass is still scanning or re-arming, and comes up first.
struct DuringPass {
    char first;
    char second;
    int after_ms;
};
void PrintTo(const DuringPass &c, std::ostream *os) {
    *os << c.first << " then " << c.second << " after " << c.after_ms;
}

class DuringPassTest : public ScriptTest, public ::testing::WithParamInterface<DuringPass> {};

TEST_P(DuringPassTest, SecondKeyIsReadWhileTheFirstIsHeld) {
    const DuringPass &c = GetParam();
    press(c.first, 0, milliseconds(300));
    press(c.second, milliseconds(c.after_ms), milliseconds(120));
    const std::string got = read_until(milliseconds(800));
    // The second is read, and once it is up the first, still held, is found
    // again as a new press; a second key down before the pass reached the
    // first's row is read first.
    EXPECT_THAT(got, ::testing::AnyOf(std::string({c.first, c.second, c.first}),
                                      std::string({c.second, c.first})));
}

std::vector<DuringPass> during_pass_cases() {
    std::vector<DuringPass> out;
    for (const auto &[a, b] : {std::pair{'1', '8'}, {'b', '*'}, {'K', '9'}, {'L', '4'}})
        for (int after = 0; after <= 60; after += 3) out.push_back({a, b, after});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Points, DuringPassTest, ::testing::ValuesIn(during_pass_cases()),
                         [](const auto &info) {
                             const DuringPass &c = info.param;
                             return key_name(c.first) + "Then" + key_name(c.second) + "After" +
                                    std::to_string(c.after_ms) + "ms";
                         });

// A contact that chatters for `chatter` as it closes or as it opens: it
// changes every 0.2 to 4 ms (a fixed sequence per seed), then stays.
struct Chatter {
    char key;
    int chatter_ms;
    bool on_release;
    unsigned seed;
};
void PrintTo(const Chatter &c, std::ostream *os) {
    *os << c.key << " chatter " << c.chatter_ms << (c.on_release ? " on release" : " on press")
        << " seed " << c.seed;
}

class ChatterTest : public ScriptTest, public ::testing::WithParamInterface<Chatter> {
  protected:
    // Contact changes from `from` on, ending closed (`close`) at `from + length`.
    void chatter(sim::Time from, sim::Time length, bool close, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<sim::Time> step(microseconds(200), milliseconds(4));
        const char k = GetParam().key;
        bool closed = !close;
        for (sim::Time when = from; when < from + length; when += step(rng)) {
            closed = !closed;
            at(when, [this, k, closed] { closed ? keys().press(k) : keys().release(k); });
        }
        at(from + length, [this, k, close] { close ? keys().press(k) : keys().release(k); });
    }
};

TEST_P(ChatterTest, KeyIsReadOnce) {
    const Chatter &c = GetParam();
    const sim::Time length = milliseconds(c.chatter_ms), hold = milliseconds(200);
    chatter(0, c.on_release ? 0 : length, true, c.seed);
    chatter(hold, c.on_release ? length : 0, false, c.seed + 1000);
    EXPECT_EQ(read_until(hold + length + milliseconds(400)), std::string(1, c.key));
}

std::vector<Chatter> chatter_cases() {
    std::vector<Chatter> out;
    for (char k : {'8', '5', 'K'})
        for (int ms : {20, 60, 120})
            for (bool release : {false, true})
                for (unsigned seed = 1; seed <= 8; ++seed) out.push_back({k, ms, release, seed});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Contacts, ChatterTest, ::testing::ValuesIn(chatter_cases()),
                         [](const auto &info) {
                             const Chatter &c = info.param;
                             return std::string(1, c.key) + "Chatter" +
                                    std::to_string(c.chatter_ms) +
                                    (c.on_release ? "OnRelease" : "OnPress") + "Seed" +
                                    std::to_string(c.seed);
                         });

// The same key again: pressed, released `up_ms` after it was read, pressed
// again `gap_ms` later.
struct Again {
    char key;
    double read_ms;  // from the press to its read
    int up_ms;
    int gap_ms;
};
void PrintTo(const Again &c, std::ostream *os) {
    *os << c.key << " up " << c.up_ms << " ms after its read, again " << c.gap_ms << " ms later";
}

class RepressGapTest : public ScriptTest, public ::testing::WithParamInterface<Again> {};

TEST_P(RepressGapTest, SameKeyAgainIsASecondPress) {
    const Again &c = GetParam();
    const sim::Time release = microseconds(static_cast<long>(c.read_ms * 1000)) + milliseconds(c.up_ms);
    press(c.key, 0, release);
    press(c.key, release + milliseconds(c.gap_ms), milliseconds(60));
    EXPECT_EQ(read_until(release + milliseconds(c.gap_ms + 500)), std::string(2, c.key));
}

// The gap that reads two presses wherever the release falls, by the row of
// the key: the release counts once a read of its row found it open and the
// keys then stayed unchanged for the quiet time (11 ms), and a pass's reads
// of one row are up to a scan apart (9.7, 14.3, 19 ms).
constexpr int kSameKeyGapMs[3] = {22, 26, 30};

// Releases at each millisecond of the held key's polls (the first 70 ms
// after its read) and of the timeout pass a second later.
std::vector<Again> again_cases() {
    std::vector<Again> out;
    const std::pair<char, double> keys[3] = {{'8', 19.1}, {'5', 28.3}, {'K', 37.5}};
    for (int row = 0; row < 3; ++row) {
        const auto [k, read] = keys[row];
        for (int from : {0, 990})
            for (int up = from; up < from + 70; ++up)
                for (int gap : {kSameKeyGapMs[row], kSameKeyGapMs[row] + 30})
                    out.push_back({k, read, up, gap});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Gaps, RepressGapTest, ::testing::ValuesIn(again_cases()),
                         [](const auto &info) {
                             const Again &c = info.param;
                             return std::string(1, c.key) + "Up" + std::to_string(c.up_ms) +
                                    "msAgainAfter" + std::to_string(c.gap_ms) + "ms";
                         });

// A key pressed; an indicator command ("1") written through the node
// `write_ms` after, which wakes a pass of its own; the key released just
// after the write (once it was read) and pressed again its row's gap later,
// or 5 ms more.
struct AfterWrite {
    int row;
    int write_ms;
    int more_ms;
};
void PrintTo(const AfterWrite &c, std::ostream *os) {
    *os << "row " << c.row << " write at " << c.write_ms << " ms, gap +" << c.more_ms;
}

class RepressTest : public ScriptTest, public ::testing::WithParamInterface<AfterWrite> {};

TEST_P(RepressTest, RepressAfterAnIndicatorWriteIsASecondKey) {
    const AfterWrite &c = GetParam();
    const char key = "85K"[c.row];
    constexpr int kReadMs[3] = {20, 29, 38};
    const int read_ms = kReadMs[c.row];
    sim::Process &writer = t().spawn(0, "writer");
    const int fd = writer.open();
    ASSERT_GE(fd, 0);
    writer.poke(sim::Process::kBuffer, "1");
    t0 = t().now();
    const sim::Time release = milliseconds(std::max(c.write_ms + 2, read_ms + 3));
    press(key, 0, release);
    at(milliseconds(c.write_ms), [&] { writer.start_write(fd, sim::Process::kBuffer, 1); });
    press(key, release + milliseconds(kSameKeyGapMs[c.row] + c.more_ms), milliseconds(60));
    EXPECT_EQ(read_until(milliseconds(600)), std::string(2, key));
    EXPECT_EQ(t().board().indicators(), 4);
    writer.close(fd);
}

std::vector<AfterWrite> after_write_cases() {
    std::vector<AfterWrite> out;
    for (int row = 0; row < 3; ++row)
        for (int write = 0; write < 60; ++write)
            for (int more : {0, 5}) out.push_back({row, write, more});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EachMillisecondOfAPass, RepressTest,
                         ::testing::ValuesIn(after_write_cases()), [](const auto &info) {
                             const AfterWrite &c = info.param;
                             return std::string(1, "85K"[c.row]) + "WriteAt" +
                                    std::to_string(c.write_ms) + "msAgainAfterGapPlus" +
                                    std::to_string(c.more_ms) + "ms";
                         });

}  // namespace
