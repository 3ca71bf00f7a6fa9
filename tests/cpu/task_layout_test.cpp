// The task layout the module object is built with, held against the
// emulated kernel's own statement of 2.4.18's task_struct.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "cpu/arm_task_layout.h"
#include "cpu_rig.h"
#include "platform/task_layout.h"

namespace {

using sim::ArmCpu;
using sim::ArmTaskLayout;

std::array<std::uint32_t, ArmTaskLayout::rlim_size / 4> limits_at(const ArmCpu &cpu,
                                                                  std::uint32_t task) {
    std::array<std::uint32_t, ArmTaskLayout::rlim_size / 4> words{};
    cpu.read_memory(task + ArmTaskLayout::rlim, words.data(), ArmTaskLayout::rlim_size);
    return words;
}

TEST(TaskLayout, TheObjectsBuildAndTheEmulatedKernelAgree) {
    EXPECT_EQ(TZ2_TASK_COMM_OFFSET, ArmTaskLayout::comm);
    EXPECT_EQ(TZ2_TASK_BLOCKED_OFFSET, ArmTaskLayout::blocked);
    // pending follows blocked; its signal set comes after head and tail.
    EXPECT_EQ(TZ2_TASK_BLOCKED_OFFSET + 8 + 8, ArmTaskLayout::pending_signal);
}

// Module code names its task and sets its blocked mask through the object's
// layout; the kernel reads both from its own, and the limits before comm
// keep their values.
TEST(TaskLayout, NameAndMaskStoredByModuleCodeAreWhereTheKernelReadsThem) {
    cpu_test::Rig rig;
    sim::Task *self = nullptr;
    std::uint32_t task = 0;
    rig.call("probe_name_self", {0x00010000u, 0x80000001u}, [&] {
        self = &rig.term.kernel().current_task();
        task = rig.cpu.task_address(*self);
    });
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(self->ts.comm, "Tarvolinex Key");
    EXPECT_EQ(self->ts.blocked.sig[0], 0x00010000u);
    EXPECT_EQ(self->ts.blocked.sig[1], 0x80000001u);
    EXPECT_EQ(rig.cpu.read_string(task + ArmTaskLayout::comm, ArmTaskLayout::comm_size),
              "Tarvolinex Key");
    EXPECT_EQ(limits_at(rig.cpu, task), ArmCpu::kTaskLimits);
}

}  // namespace
