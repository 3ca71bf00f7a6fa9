// The S3C2410 IIC controller model and the bus, driven register by register.
#include <bitset>

#include "iic/raw_master.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::I2cRecord;
using sim::IicController;
using Kind = sim::I2cRecord::Kind;

constexpr sim::Time kPhase = nanoseconds(92160);  // 9 SCL periods at 97.66 kHz
constexpr sim::Time kScl = nanoseconds(10240);

class IicControllerTest : public TerminalTest {
  protected:
    sim::IicController &iic() { return t().soc().iic; }
    sim::I2cBus &bus() { return t().soc().i2c; }
    std::uint32_t stat() { return master().get(IicController::IICSTAT); }
    RawMaster &master() {
        if (!m_) m_ = std::make_unique<RawMaster>(t());
        return *m_;
    }
    std::unique_ptr<RawMaster> m_;
};

TEST_F(IicControllerTest, WriteTransferIsThreeHeldBytePhasesAndAStop) {
    RawMaster &m = master();
    const sim::Time t0 = t().now();
    m.set(IicController::IICDS, 0x40);
    m.set(IicController::IICSTAT, 0xF0);
    EXPECT_TRUE(stat() & 0x20) << "busy once START is written";
    t().run_for(kPhase - 1);
    EXPECT_FALSE(iic().pending());
    EXPECT_FALSE(t().soc().intc.pending(27));
    t().run_for(1);
    EXPECT_TRUE(iic().pending());
    EXPECT_TRUE(t().soc().intc.pending(27)) << "IRQ 27 requested at the end of the phase";
    EXPECT_EQ(m.get(IicController::IICCON) & 0x10, 0x10u);

    // The bus is held until IICCON is written with the flag clear.
    t().run_for(milliseconds(5));
    EXPECT_EQ(bus().record().size(), 2u);
    EXPECT_TRUE(m.send(0x06));
    EXPECT_TRUE(m.send(0x00));
    const sim::Time before_stop = t().now();
    m.set(IicController::IICSTAT, 0xD0);
    EXPECT_TRUE(iic().pending()) << "a STOP written goes out only when the flag is cleared";
    m.set(IicController::IICCON, 0xE0);
    t().run_for(kScl - 1);
    EXPECT_TRUE(stat() & 0x20);
    t().run_for(1);
    EXPECT_FALSE(stat() & 0x20);
    EXPECT_FALSE(iic().pending()) << "a STOP sets no flag";

    EXPECT_EQ(bus().transfer_text(1), "S 40+ 06+ 00+ P");
    ASSERT_EQ(bus().record().size(), 5u);
    const auto &rec = bus().record();
    EXPECT_EQ(rec[0].start, t0);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(rec[i].end - rec[i].start, kPhase) << i;
    EXPECT_EQ(rec[1].end, t0 + kPhase);
    EXPECT_EQ(rec[4].kind, Kind::Stop);
    EXPECT_EQ(rec[4].start, before_stop);
    EXPECT_EQ(rec[4].end, before_stop + kScl);
    EXPECT_EQ(t().board().expander.reg(6), 0x00) << "the expander took the write";
}

class ReadAddressTest : public IicControllerTest,
                        public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ReadAddressTest, MasterReceiveSendsTheAddressWithTheReadBitWhateverIicdsHolds) {
    RawMaster &m = master();
    m.write_reg(6, {0x5A, 0xC3});
    m.start(0x40);
    m.send(0x06);
    m.set(IicController::IICDS, GetParam());
    m.set(IicController::IICSTAT, 0xB0);
    EXPECT_EQ(bus().record().size(), 9u) << "the repeated START waits for the flag to be cleared";
    m.set(IicController::IICCON, 0xE0);
    ASSERT_TRUE(m.wait());
    EXPECT_EQ(stat() & 1u, 0u) << "address acknowledged";
    // The first byte acknowledged by the master, the second not; the pointer
    // toggles to the other register of the pair.
    EXPECT_EQ(m.receive(true), 0x5A);
    EXPECT_EQ(stat() & 1u, 0u);
    EXPECT_EQ(m.receive(false), 0xC3);
    EXPECT_EQ(stat() & 1u, 1u) << "IICSTAT bit 0 carries the last acknowledge bit";
    m.stop(0x90);
    EXPECT_EQ(bus().transfer_text(2), "S 40+ 06+ Sr 41+ 5A+ C3- P");
}

INSTANTIATE_TEST_SUITE_P(Iicds, ReadAddressTest, ::testing::Values(0x40, 0x41),
                         [](const auto &info) {
                             return info.param == 0x40 ? "WriteAddress" : "ReadAddress";
                         });

struct Rate {
    const char *name;
    std::uint32_t iiccon;
    sim::Time phase;
};

class ClockRateTest : public IicControllerTest, public ::testing::WithParamInterface<Rate> {};

TEST_P(ClockRateTest, BytePhaseIsNineSclPeriodsAtTheIicconRate) {
    RawMaster &m = master();
    m.set(IicController::IICCON, GetParam().iiccon);
    const sim::Time t0 = t().now();
    m.set(IicController::IICDS, 0x40);
    m.set(IicController::IICSTAT, 0xF0);
    ASSERT_TRUE(m.wait());
    EXPECT_EQ(t().now() - t0, GetParam().phase);
    EXPECT_EQ(iic().byte_phase(), GetParam().phase);
    m.stop();
}

INSTANTIATE_TEST_SUITE_P(Iiccon, ClockRateTest,
                         ::testing::Values(Rate{"Pclk512Value0", 0xE0, nanoseconds(92160)},
                                           Rate{"Pclk512Value1", 0xE1, nanoseconds(184320)},
                                           Rate{"Pclk16Value0", 0xA0, nanoseconds(2880)},
                                           Rate{"Pclk16Value15", 0xAF, nanoseconds(46080)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IicControllerTest, NoInterruptRequestWhileBit5IsClear) {
    RawMaster &m = master();
    m.set(IicController::IICCON, 0xC0);
    m.set(IicController::IICDS, 0x40);
    m.set(IicController::IICSTAT, 0xF0);
    t().run_for(milliseconds(1));
    EXPECT_TRUE(iic().pending());
    EXPECT_FALSE(t().soc().intc.pending(27));
    m.stop();
}

TEST_F(IicControllerTest, AbsentExpanderIsNotAcknowledgedAndTheBusReadsOnes) {
    t().board().expander.set_absent(true);
    RawMaster &m = master();
    EXPECT_EQ(m.read_reg(6), std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ(bus().transfer_text(1), "S 40- 06- Sr 41- FF- P");
    m.write_reg(6, {0x00});
    EXPECT_EQ(t().board().expander.reg(6), 0xFF) << "nothing was written";
    t().board().expander.set_absent(false);
    EXPECT_EQ(m.read_reg(6), std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ(bus().transfer_text(3), "S 40+ 06+ Sr 41+ FF- P");
}

TEST_F(IicControllerTest, HeldClockKeepsThePhaseFromEndingUntilReleased) {
    RawMaster &m = master();
    bus().hold_clock(true);
    m.set(IicController::IICDS, 0x40);
    m.set(IicController::IICSTAT, 0xF0);
    t().run_for(milliseconds(50));
    EXPECT_FALSE(iic().pending());
    EXPECT_FALSE(t().soc().intc.pending(27));
    EXPECT_TRUE(stat() & 0x20);
    // Writes in the meantime resume nothing: nothing is held.
    m.set(IicController::IICCON, 0xE0);
    t().run_for(milliseconds(1));
    EXPECT_EQ(bus().record().size(), 1u);
    const sim::Time released = t().now();
    bus().hold_clock(false);
    ASSERT_TRUE(m.wait());
    EXPECT_EQ(t().now() - released, kPhase);
    m.stop();
    EXPECT_EQ(bus().transfer_text(1), "S 40+ P");
}

TEST_F(IicControllerTest, CorruptionAtAChosenTransferFlipsTheMaskedBitsOfItsReadByte) {
    RawMaster &m = master();
    bus().faults.corrupt_transfer[2] = 0x81;
    EXPECT_EQ(m.read_reg(6), std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ(m.read_reg(6), std::vector<std::uint8_t>{0x7E});
    EXPECT_EQ(m.read_reg(6), std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ(bus().transfer_text(2), "S 40+ 06+ Sr 41+ 7E-* P");
    EXPECT_EQ(t().board().expander.reg(6), 0xFF);
}

TEST_F(IicControllerTest, CorruptionByRateFlipsOneBitOfAboutThatShareOfReads) {
    RawMaster &m = master();
    bus().faults.corrupt_rate = 0.25;
    int corrupted = 0;
    for (int i = 0; i < 200; ++i) {
        const std::uint8_t b = m.read_reg(6)[0];
        if (b != 0xFF) {
            ++corrupted;
            EXPECT_EQ(std::bitset<8>(b).count(), 7u) << "one bit flipped";
        }
    }
    EXPECT_GT(corrupted, 30);
    EXPECT_LT(corrupted, 70);
}

TEST_F(IicControllerTest, SameSeedSameCorruptions) {
    auto run = [](std::uint64_t seed) {
        sim::Terminal::Options o;
        o.seed = seed;
        auto term = std::make_unique<sim::Terminal>(o);
        term->soc().i2c.faults.corrupt_rate = 0.3;
        RawMaster m(*term);
        std::vector<std::uint8_t> v;
        for (int i = 0; i < 40; ++i) v.push_back(m.read_reg(6)[0]);
        return v;
    };
    term.reset();  // one kernel model at a time
    const auto a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    term = std::make_unique<sim::Terminal>();
}

}  // namespace
