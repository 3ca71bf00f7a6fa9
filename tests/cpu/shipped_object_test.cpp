// The shipped ARM object on the emulated CPU: linked by our insmod against
// the CPU's exports, its load and unload entries run as module code. The
// device registration is answered here (the VFS does not yet call the
// object's file operations through the CPU), so this is the object's life
// without its node: interrupts, the keypad thread, the hardware.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu/arm_exports.h"
#include "cpu/arm_module.h"
#include "platform/regs.h"
#include "terminal.h"

namespace {

using Kind = sim::ArmCpu::TrapKind;
using Call = sim::ArmCpu::TrapCall;

TEST(ShippedObjectOnTheCpu, LoadsRunsItsInterruptsAndThreadAndUnloads) {
    sim::Terminal term;
    sim::ArmCpu cpu{term.kernel()};
    cpu.map_soc_registers();
    sim::ArmKernelExports exports{cpu};
    int registered = 0;
    cpu.add_trap("devfs_register_chrdev", Kind::Inline, [&](const Call &) {
        ++registered;
        return 0u;
    });
    cpu.add_trap("devfs_unregister_chrdev", Kind::Inline, [&](const Call &) {
        --registered;
        return 0u;
    });
    cpu.add_trap("devfs_register", Kind::Inline, [&](const Call &) {
        ++registered;
        return 1u;  // a handle
    });
    cpu.add_trap("devfs_unregister", Kind::Inline, [&](const Call &) {
        --registered;
        return 0u;
    });

    const auto bytes = sim::read_file_bytes(TZ2_ARM_MODULE_OBJECT);
    ASSERT_TRUE(bytes);
    const sim::InsmodResult linked = sim::link_arm_module(cpu, *bytes);
    ASSERT_TRUE(linked.module) << ::testing::PrintToString(linked.errors);

    std::uint32_t init = 1;
    ASSERT_TRUE(term.run_in_kernel([&] { init = cpu.call(linked.module->init_module); }));
    EXPECT_EQ(init, 0u);
    EXPECT_EQ(registered, 2);
    sim::Kernel &k = term.kernel();
    EXPECT_TRUE(k.irq_line(regs::IRQ_TIMER0).requested);

    const std::uint64_t before = cpu.instructions();
    term.run_for(sim::seconds(1));
    // About a hundred I/O ticks in a second, each handler run on the CPU,
    // and the keypad thread scanning the expander over I2C.
    EXPECT_GE(k.irq_line(regs::IRQ_TIMER0).count, 99u);
    EXPECT_GT(k.irq_line(regs::IRQ_IIC).count, 0u);
    EXPECT_GT(cpu.instructions() - before, 10000u);

    ASSERT_TRUE(term.run_in_kernel([&] { cpu.call(linked.module->cleanup_module); }));
    EXPECT_EQ(registered, 0);
    for (unsigned irq : {regs::IRQ_TIMER0, regs::IRQ_TIMER2, regs::IRQ_IIC, regs::IRQ_EINT2})
        EXPECT_FALSE(k.irq_line(irq).requested) << irq;
    for (const auto &t : k.tasks()) {
        if (t->kind == sim::TaskKind::KernelThread) {
            EXPECT_TRUE(t->exited) << t->ts.comm;
        }
    }
    EXPECT_THAT(term.errors(), ::testing::IsEmpty());
}

}  // namespace
