// Open, release and the Wiegand timing ioctl of the node.
#include <ostream>

#include "io/io_fixture.h"

namespace {

using namespace tz2test;

constexpr unsigned kTiming = 0x89F2;
// Packs the ioctl argument with the period in the upper half and the width in the low 16 bits: 40
// us every 10000 us is 0x27100028. A width above 65535 would spill into the period.
unsigned long timing(unsigned width_us, unsigned period_us) { return (period_us << 16) | width_us; }

class NodeTest : public IoTest {
  protected:
    int width() { return var<int>("s_wiegand_pulse_width"); }
    int period() { return var<int>("s_wiegand_pulse_period"); }
};

// Microseconds passed in and the values the module must store. At 3.125 counts per microsecond the
// fraction is dropped and one subtracted: 100 us is 312.5, so 312 counts, stored as 311.
struct Good {
    unsigned width_us, period_us;
    int width, period;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct.
void PrintTo(const Good &g, std::ostream *os) {
    *os << g.width_us << " us every " << g.period_us << " us";
}

class GoodTimingTest : public NodeTest, public ::testing::WithParamInterface<Good> {};

TEST_P(GoodTimingTest, StoresCountsMinusOne) {
    const Good &g = GetParam();
    EXPECT_EQ(writer->ioctl(wfd, kTiming, timing(g.width_us, g.period_us)), 0);
    EXPECT_EQ(width(), g.width);
    EXPECT_EQ(period(), g.period);
}

// The last case is the upper limit: 20971 us is 65534.375 counts, stored as 65533. One microsecond
// more gives 65537 counts, and 65536 no longer fits.
INSTANTIATE_TEST_SUITE_P(Values, GoodTimingTest,
                         ::testing::Values(Good{40, 10000, 124, 31249}, Good{1, 200, 2, 624},
                                           Good{100, 1000, 311, 3124}, Good{50, 2000, 155, 6249},
                                           Good{100, 20971, 311,
                                                65533}));  // the longest that fits 16 bits

// The name also becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct Bad {
    const char *name;
    unsigned cmd;
    unsigned long arg;
};

void PrintTo(const Bad &b, std::ostream *os) { *os << b.name; }

class BadTimingTest : public NodeTest, public ::testing::WithParamInterface<Bad> {};

TEST_P(BadTimingTest, IsInvalidAndChangesNothing) {
    const Bad &b = GetParam();
    // Start from a valid timing other than the default, so that both a partial store and a fall
    // back to the defaults would show.
    ASSERT_EQ(writer->ioctl(wfd, kTiming, timing(50, 2000)), 0);
    EXPECT_EQ(writer->ioctl(wfd, b.cmd, b.arg), -22);
    EXPECT_EQ(width(), 155);
    EXPECT_EQ(period(), 6249);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadTimingTest,
    ::testing::Values(Bad{"width_equal_to_period", kTiming, timing(1000, 1000)},
                      Bad{"width_above_period", kTiming, timing(2000, 1000)},
                      Bad{"zero_width", kTiming, timing(0, 10000)},
                      Bad{"zero_period", kTiming, timing(40, 0)},
                      Bad{"period_below_200us", kTiming, timing(40, 199)},
                      Bad{"period_over_16_bit_counts", kTiming, timing(40, 20972)},
                      Bad{"width_over_16_bit_counts", kTiming, timing(20972, 30000)},
                      Bad{"other_command", 0x89F1, timing(40, 10000)},
                      Bad{"next_command", 0x89F3, timing(40, 10000)},
                      Bad{"command_zero", 0, timing(40, 10000)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeTest, SeveralProcessesHoldTheNodeAndEachOpenAndReleaseReturnsZero) {
    std::vector<std::pair<sim::Process *, int>> held;
    for (int i = 0; i < 4; ++i) {
        sim::Process &p = t().spawn(0, "holder" + std::to_string(i));
        const int fd = p.open();
        EXPECT_GE(fd, 0);
        held.push_back({&p, fd});
    }
    EXPECT_EQ(t().kernel().loader().use_count(), 6);  // with the writer and the reader
    // The refused unload must leave the module working, which the write through one of the held
    // descriptors then proves.
    EXPECT_EQ(t().unload(), -EBUSY);
    EXPECT_EQ(held[1].first->write(held[1].second, "C"), 1);
    EXPECT_EQ(t().level(sim::gpd(9)), 1);
    for (auto &[p, fd] : held) EXPECT_EQ(p->close(fd), 0);
    EXPECT_EQ(t().kernel().loader().use_count(), 2);
}

TEST_F(NodeTest, OpenStampsTheTamperReportTime) {
    // Let time pass first, so the stamp differs from one left by the fixture's earlier opens. With
    // 10 ms jiffies, 1234 ms is 123 whole ones.
    t().run_for(milliseconds(1234));
    sim::Process &p = t().spawn(0, "late");
    const int fd = p.open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(var<unsigned int>("tamper_report_time"),
              static_cast<unsigned int>(t().kernel().jiffies_ref()));
    EXPECT_EQ(var<unsigned int>("tamper_report_time"), 123u);
    p.close(fd);
}

}  // namespace
