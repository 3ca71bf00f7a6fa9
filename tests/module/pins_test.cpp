// The pin configuration at load, seen on the GPIO registers and pins.
#include <map>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::PinId;

constexpr std::uint32_t kGpio = sim::S3c2410::kGpioBase;
constexpr std::uint32_t con(unsigned port) { return kGpio + 0x10 * port; }
constexpr std::uint32_t dat(unsigned port) { return kGpio + 0x10 * port + 4; }
constexpr std::uint32_t up(unsigned port) { return kGpio + 0x10 * port + 8; }

enum { A, B, C, D, E, F, G, H };

struct Step {
    PinId pin;
    unsigned function;
    unsigned pullup_disabled;
};

// The documented order of the block (the USB power step 23 has no field).
const std::vector<Step> kSteps = {
    {{E, 15}, 2, 0}, {{E, 14}, 2, 0}, {{G, 0}, 1, 1},  {{B, 0}, 1, 1},  {{B, 1}, 1, 1},
    {{D, 14}, 1, 1}, {{D, 15}, 1, 1}, {{G, 9}, 0, 1},  {{G, 10}, 0, 1}, {{F, 3}, 0, 1},
    {{F, 5}, 0, 0},  {{C, 5}, 1, 0},  {{C, 6}, 1, 0},  {{C, 7}, 1, 0},  {{F, 2}, 0, 1},
    {{F, 1}, 0, 1},  {{G, 4}, 1, 1},  {{D, 10}, 1, 1}, {{D, 8}, 1, 1},  {{D, 9}, 1, 1},
    {{G, 14}, 1, 1}, {{G, 15}, 1, 1}, {{H, 0}, 1, 1},  {{H, 1}, 1, 1},  {{H, 9}, 1, 1},
    {{H, 10}, 1, 1}, {{D, 11}, 1, 1}, {{D, 12}, 1, 1}, {{D, 13}, 1, 1},
};

class PinBlockTest : public TerminalTest {
  protected:
    void SetUp() override {
        TerminalTest::SetUp();
        auto &bus = t().soc().bus;
        for (unsigned p = B; p <= H; ++p) {
            before_con[p] = bus.read(con(p));
            before_up[p] = bus.read(up(p));
            before_dat[p] = bus.read(dat(p));
        }
        bus.set_recording(true);
        ASSERT_EQ(t().load(), 0);
        bus.set_recording(false);
    }
    int level(unsigned port, unsigned bit) { return t().soc().gpio.level({port, bit}); }
    std::map<unsigned, std::uint32_t> before_con, before_up, before_dat;
};

TEST_F(PinBlockTest, OutputsHaveTheirLoadLevels) {
    struct Expect {
        PinId pin;
        int level;
    };
    const std::vector<Expect> expected = {
        {{B, 0}, 0},  {{B, 1}, 0}, {{D, 9}, 0},  {{D, 11}, 0}, {{D, 12}, 0},
        {{D, 13}, 0}, {{G, 0}, 0}, {{G, 4}, 0},  {{H, 0}, 0},  {{H, 10}, 0},
        {{C, 5}, 1},  {{D, 8}, 1}, {{D, 10}, 1}, {{D, 14}, 1}, {{D, 15}, 1},
        {{H, 1}, 1},  {{H, 9}, 1}, {{G, 14}, 1}, {{G, 15}, 1},
    };
    for (const Expect &e : expected)
        EXPECT_EQ(level(e.pin.port, e.pin.bit), e.level) << sim::pin_name(e.pin);
}

TEST_F(PinBlockTest, UnwrittenLevelsAndUnownedPinsKeepWhatTheyHad) {
    auto &bus = t().soc().bus;
    EXPECT_EQ(bus.read(dat(C)) & 0xC0u, before_dat[C] & 0xC0u);  // GPC6, GPC7 levels
    const std::uint32_t g8_g12 = (3u << 16) | (3u << 24);
    EXPECT_EQ(bus.read(con(G)) & g8_g12, before_con[G] & g8_g12);
    EXPECT_EQ(bus.read(up(G)) & ((1u << 8) | (1u << 12)), before_up[G] & ((1u << 8) | (1u << 12)));
    EXPECT_EQ(bus.read(dat(G)) & (1u << 12), before_dat[G] & (1u << 12));
}

TEST_F(PinBlockTest, EachStepChangesOnlyItsOwnFieldAndPassesThroughZero) {
    // Walk the control and pull-up writes in order against the steps.
    std::map<std::uint32_t, std::uint32_t> value;
    for (unsigned p = B; p <= H; ++p) {
        value[con(p)] = before_con[p];
        value[up(p)] = before_up[p];
    }
    std::size_t step = 0;
    int writes_in_step = 0;
    for (const sim::BusAccess &a : t().soc().bus.record()) {
        if (!a.write || !value.count(a.addr)) continue;
        ASSERT_LT(step, kSteps.size());
        const Step &s = kSteps[step];
        const bool is_con = writes_in_step < 2;
        const std::uint32_t reg = is_con ? con(s.pin.port) : up(s.pin.port);
        const std::uint32_t field = is_con ? 3u << (2 * s.pin.bit) : 1u << s.pin.bit;
        const std::uint32_t final_bits =
            is_con ? s.function << (2 * s.pin.bit) : s.pullup_disabled << s.pin.bit;
        ASSERT_EQ(a.addr, reg) << "step " << step + 1 << ", write " << writes_in_step + 1;
        EXPECT_EQ((a.value ^ value[reg]) & ~field, 0u)
            << "step " << step + 1 << " touched other bits";
        if (writes_in_step % 2 == 0)
            EXPECT_EQ(a.value & field, 0u) << "step " << step + 1 << " does not pass through 0";
        else
            EXPECT_EQ(a.value & field, final_bits) << "step " << step + 1;
        value[reg] = a.value;
        if (++writes_in_step == 4) {
            writes_in_step = 0;
            ++step;
        }
    }
    EXPECT_EQ(step, kSteps.size());
}

TEST_F(PinBlockTest, Gpg4IsClearedBeforeAndAfterItsConfiguration) {
    std::vector<sim::BusAccess> writes;
    for (const sim::BusAccess &a : t().soc().bus.record())
        if (a.write) writes.push_back(a);
    // The write that makes GPG4 an output, then the writes around it.
    std::size_t i = 0;
    while (i < writes.size() && !(writes[i].addr == con(G) && ((writes[i].value >> 8) & 3u) == 1u))
        ++i;
    ASSERT_TRUE(i >= 2 && i + 3 < writes.size());
    auto clears_gpg4 = [](const sim::BusAccess &a) {
        return a.addr == dat(G) && (a.value & (1u << 4)) == 0;
    };
    EXPECT_EQ(writes[i - 1].addr, con(G));  // the field cleared first
    EXPECT_TRUE(clears_gpg4(writes[i - 2])) << "GPG4 not driven low before its configuration";
    EXPECT_EQ(writes[i + 1].addr, up(G));
    EXPECT_EQ(writes[i + 2].addr, up(G));
    EXPECT_TRUE(clears_gpg4(writes[i + 3])) << "GPG4 not driven low after its configuration";
}

}  // namespace
