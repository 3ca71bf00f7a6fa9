// The module's I2C master and expander access: register sequences, waits,
// transfer counts of the agreed read and the verified write, and their bounds.
#include <set>

#include "platform/regs.h"
#include "support/fixture.h"
#include "support/i2c_record.h"

namespace {

using namespace tz2test;

constexpr std::uint32_t kIicBase = 0xF4000000u;
constexpr std::uint32_t kIiccon = kIicBase, kIicstat = kIicBase + 4, kIicds = kIicBase + 0xC;
constexpr const char *kNotResponding = "Keypad expander not responding\n";
constexpr const char *kResponding = "Keypad expander responding\n";

class IicDriverTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        ASSERT_TRUE(t().run_in_kernel([this] { module_fn<void()>("probe_park_key_thread")(); }));
        base = bus().transfers();
    }
    sim::I2cBus &bus() { return t().soc().i2c; }
    // Runs fn in a kernel context; returns how many transfers it made.
    std::uint64_t transfers_of(const std::function<void()> &fn) {
        const std::uint64_t before = bus().transfers();
        EXPECT_TRUE(t().run_in_kernel(fn, seconds(60)));
        return bus().transfers() - before;
    }
    int rd(unsigned char command, unsigned char *out) {
        return module_fn<int(unsigned char, unsigned char *)>("probe_rd")(command, out);
    }
    int wr(unsigned char command, unsigned char value) {
        return module_fn<int(unsigned char, unsigned char)>("probe_wr")(command, value);
    }
    // The IIC register accesses recorded since recording started.
    std::vector<sim::BusAccess> iic_accesses() {
        std::vector<sim::BusAccess> v;
        for (const auto &a : t().soc().bus.record())
            if (a.addr >= kIicBase && a.addr < kIicBase + 0x10) v.push_back(a);
        return v;
    }
    // In a kernel context: starts a transfer's address phase and runs the
    // driver's wait for its end; how many jiffies and how long it took.
    struct Waited {
        unsigned long jiffies;
        sim::Time elapsed;
    };
    Waited start_and_wait() {
        writel(0x40, kIicds);
        writel(0xF0, kIicstat);
        const unsigned long j0 = jiffies;
        const sim::Time t0 = sim::Kernel::get().now();
        module_fn<void()>("probe_wait_iic")();
        return {jiffies - j0, sim::Kernel::get().now() - t0};
    }
    std::uint64_t base = 0;
};

struct Access {
    std::uint32_t addr;
    std::uint32_t value;
    bool operator==(const Access &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Access &a) {
    return os << std::hex << "{" << a.addr << "=" << a.value << "}" << std::dec;
}

std::vector<Access> writes(const std::vector<sim::BusAccess> &v) {
    std::vector<Access> out;
    for (const auto &a : v)
        if (a.write) out.push_back({a.addr, a.value});
    return out;
}

TEST_F(IicDriverTest, WriteTransferIsThreeBytePhasesInTheRegisterOrder) {
    t().soc().bus.set_recording(true);
    const auto phases = t().soc().iic.phases();
    const auto n = transfers_of(
        [this] { module_fn<void(unsigned char, unsigned char)>("probe_do_wr")(6, 0x00); });
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(t().soc().iic.phases() - phases, 3u);
    EXPECT_EQ(bus().transfer_text(base + 1), "S 40+ 06+ 00+ P");
    const auto acc = iic_accesses();
    EXPECT_EQ(writes(acc), (std::vector<Access>{{kIicds, 0x40},
                                                {kIicstat, 0xF0},
                                                {kIicds, 0x06},
                                                {kIiccon, 0xE0},
                                                {kIicds, 0x00},
                                                {kIiccon, 0xE0},
                                                {kIicstat, 0xD0},
                                                {kIiccon, 0xE0}}));
    // 5 us after each load of IICDS before the write that sends it.
    for (std::size_t i = 0; i + 1 < acc.size(); ++i)
        if (acc[i].write && acc[i].addr == kIicds) {
            EXPECT_EQ(acc[i + 1].time - acc[i].time, microseconds(5) + 100);
        }
}

TEST_F(IicDriverTest, ReadTransferIsFourBytePhasesWithARepeatedStart) {
    t().soc().bus.set_recording(true);
    unsigned char v = 0;
    const auto phases = t().soc().iic.phases();
    const auto n = transfers_of(
        [&] { module_fn<void(unsigned char, unsigned char *)>("probe_do_rd")(7, &v); });
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(t().soc().iic.phases() - phases, 4u);
    EXPECT_EQ(v, 0xFF);
    EXPECT_EQ(bus().transfer_text(base + 1), "S 40+ 07+ Sr 41+ FF- P");
    EXPECT_EQ(writes(iic_accesses()), (std::vector<Access>{{kIicds, 0x40},
                                                           {kIicstat, 0xF0},
                                                           {kIicds, 0x07},
                                                           {kIiccon, 0xE0},
                                                           {kIicds, 0x40},
                                                           {kIicstat, 0xB0},
                                                           {kIiccon, 0xE0},
                                                           {kIiccon, 0x60},
                                                           {kIicstat, 0x90},
                                                           {kIiccon, 0xE0}}));
    // The byte is taken from IICDS between the receive phase and the STOP.
    const auto acc = iic_accesses();
    bool read_ds_before_stop = false;
    for (std::size_t i = 0; i + 1 < acc.size(); ++i)
        if (!acc[i].write && acc[i].addr == kIicds && acc[i + 1].write && acc[i + 1].value == 0x90)
            read_ds_before_stop = true;
    EXPECT_TRUE(read_ds_before_stop);
}

struct ReadCase {
    const char *name;
    std::set<int> corrupted;  // transfers of the read (1 = first) whose byte is flipped
    std::uint64_t transfers;
    int result;
    unsigned char value;
};
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class AgreedReadTest : public IicDriverTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AgreedReadTest, ThreeConsecutiveEqualTransfersDecide) {
    // Configuration port 0 holds 0x00 after load: A = 0x00, B = 0x01.
    for (int k : GetParam().corrupted)
        bus().faults.corrupt_transfer[base + static_cast<std::uint64_t>(k)] = 0x01;
    unsigned char v = 0xAA;
    int result = 1;
    EXPECT_EQ(transfers_of([&] { result = rd(6, &v); }), GetParam().transfers);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(v, GetParam().value);
    for (const auto &tr : expander_transfers(bus(), base)) {
        EXPECT_TRUE(tr.read && tr.command == 6) << tr.text;
    }
    EXPECT_EQ(t().log_count(kNotResponding), GetParam().result == 0 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, AgreedReadTest,
    ::testing::Values(ReadCase{"AAA", {}, 3, 0, 0x00}, ReadCase{"ABAAA", {2}, 5, 0, 0x00},
                      ReadCase{"AABBB", {3, 4, 5}, 5, 0, 0x01},
                      ReadCase{
                          "ABAB_GivesUpAfter16", {2, 4, 6, 8, 10, 12, 14, 16, 18}, 16, -5, 0xAA}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IicDriverTest, WriteWhoseReadBackDiffersIsWrittenAgain) {
    // The first read-back agrees on a wrong byte.
    for (int k : {2, 3, 4})
        bus().faults.corrupt_transfer[base + static_cast<std::uint64_t>(k)] = 0x40;
    int result = 1;
    EXPECT_EQ(transfers_of([&] { result = wr(7, 0xFF); }), 8u);
    EXPECT_EQ(result, 0);
    const auto ts = expander_transfers(bus(), base);
    std::string shape;
    for (const auto &tr : ts) shape += tr.read ? 'R' : 'W';
    EXPECT_EQ(shape, "WRRRWRRR");
    EXPECT_EQ(writes_of(ts, 7), (std::vector<int>{0xFF, 0xFF}));
    EXPECT_EQ(t().log_count(kNotResponding), 0u);
}

TEST_F(IicDriverTest, ReadBackThatGivesUpIsAFailedAttempt) {
    for (int k = 3; k <= 17; k += 2)
        bus().faults.corrupt_transfer[base + static_cast<std::uint64_t>(k)] = 0x01;
    int result = 1;
    // Attempt 1: the write and 16 disagreeing reads; attempt 2: the write and 3 reads.
    EXPECT_EQ(transfers_of([&] { result = wr(6, 0x00); }), 1u + 16u + 1u + 3u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(t().log_count(kNotResponding), 0u) << "the write as a whole succeeded";
}

TEST_F(IicDriverTest, WriteGivesUpAfterFourAttemptsAndLogsOnce) {
    t().board().expander.set_absent(true);
    int r1 = 1, r2 = 1;
    EXPECT_EQ(transfers_of([&] { r1 = wr(6, 0x00); }), 4u * (1u + 3u));
    EXPECT_EQ(transfers_of([&] { r2 = wr(2, 0x11); }), 16u);
    EXPECT_EQ(r1, -EIO);
    EXPECT_EQ(r2, -EIO);
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
    // A missing expander reads 0xFF, so a write of 0xFF verifies: no proof
    // that it answers, and nothing is logged for it.
    int r3 = 1;
    transfers_of([&] { r3 = wr(7, 0xFF); });
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(t().log_count(kResponding), 0u);
}

TEST_F(IicDriverTest, WaitWithTheFlagAlreadySetDoesNotSleep) {
    sim::Time elapsed = -1;
    std::uint64_t switches = 0;
    ASSERT_TRUE(t().run_in_kernel([&] {
        writel(0x40, kIicds);
        writel(0xF0, kIicstat);
        udelay(100);
        sim::Kernel &k = sim::Kernel::get();
        const sim::Time t0 = k.now();
        const std::uint64_t s0 = k.switches();
        module_fn<void()>("probe_wait_iic")();
        elapsed = k.now() - t0;
        switches = k.switches() - s0;
        writel(0xD0, kIicstat);
        writel(0xE0, kIiccon);
        udelay(50);
    }));
    EXPECT_EQ(elapsed, nanoseconds(100)) << "one read of IICCON";
    EXPECT_EQ(switches, 0u);
}

TEST_F(IicDriverTest, WaitWithNoInterruptAndNoFlagReturnsAfterTwoOneJiffySleeps) {
    bus().hold_clock(true);
    run_to_just_after_tick(t());
    t().soc().bus.set_recording(true);
    Waited w{};
    ASSERT_TRUE(t().run_in_kernel([&] { w = start_and_wait(); }));
    EXPECT_EQ(w.jiffies, 2u);
    EXPECT_GT(w.elapsed, milliseconds(19));
    EXPECT_LE(w.elapsed, milliseconds(20));
    int flag_tests = 0;
    for (const auto &a : iic_accesses())
        if (!a.write && a.addr == kIiccon) ++flag_tests;
    EXPECT_EQ(flag_tests, 2) << "before the first sleep and after it; none after the second";
    bus().hold_clock(false);
    ASSERT_TRUE(t().run_in_kernel([] {
        udelay(100);
        writel(0xD0, kIicstat);
        writel(0xE0, kIiccon);
        udelay(50);
    }));
    EXPECT_FALSE(t().soc().iic.busy());
}

TEST_F(IicDriverTest, WaitEndsAtTheInterruptOfThePhaseEnd) {
    run_to_just_after_tick(t());
    Waited w{1, 0};
    ASSERT_TRUE(t().run_in_kernel([&] {
        w = start_and_wait();
        writel(0xD0, kIicstat);
        writel(0xE0, kIiccon);
        udelay(50);
    }));
    EXPECT_EQ(w.jiffies, 0u);
    EXPECT_GE(w.elapsed, nanoseconds(92160) - 100);
    EXPECT_LE(w.elapsed, nanoseconds(92160) + 200);
}

// The I2C interrupt request fails at load: nothing reports it, and every wait
// sleeps until the next tick, where it finds the flag set.
class NoIicIrqTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        t().kernel().faults.request_irq[27] = -EBUSY;
    }
};

TEST_F(NoIicIrqTest, TransfersStillCompleteAtOneJiffyPerPhase) {
    const sim::Time t0 = t().now();
    ASSERT_EQ(t().load(seconds(10)), 0);
    EXPECT_FALSE(t().kernel().irq_line(27).requested);
    const auto ts = expander_transfers(t().soc().i2c, 0);
    ASSERT_EQ(ts.size(), 12u) << "three verified writes";
    EXPECT_EQ(writes_of(ts, 6), std::vector<int>{0x00});
    EXPECT_EQ(writes_of(ts, 7), std::vector<int>{0xFF});
    EXPECT_EQ(writes_of(ts, 2), std::vector<int>{0x11});
    // Every byte phase but a transfer's first starts just after a tick.
    int phases = 0;
    for (const auto &r : t().soc().i2c.record()) {
        using K = sim::I2cRecord::Kind;
        if (r.kind != K::Write && r.kind != K::Read && !(r.kind == K::Address && (r.byte & 1)))
            continue;
        ++phases;
        EXPECT_LT(r.start % sim::Kernel::kJiffy, microseconds(20)) << r.start;
    }
    EXPECT_EQ(phases, 3 * (2 + 3 * 3));
    // 3 x (3 + 3 x 4) byte phases, each waiting for the next tick.
    EXPECT_GE(t().now() - t0, milliseconds(10) * (3 * 15 - 3));
    EXPECT_EQ(t().board().expander.reg(2), 0x11);
    EXPECT_EQ(t().unload(), 0);
}

}  // namespace
