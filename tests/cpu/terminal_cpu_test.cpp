// The Terminal on the emulated CPU: the loader links the ARM object with our
// insmod and runs its init_module and cleanup_module as module code, the VFS
// calls its file operations on the CPU, and the use count and leak check are
// the loader's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/arm_module.h"
#include "kernel/kernel.h"
#include "platform/kernel.h"
#include "soc/s3c2410.h"
#include "terminal.h"
#include "tz2/tz2_keypad.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using sim::milliseconds;
using sim::Terminal;

Terminal::Options on_cpu(const std::string &path = {}) {
    Terminal::Options o;
    o.cpu = Terminal::Cpu::Arm;
    o.module_path = path;
    return o;
}

sim::ArmModuleImage *image_of(Terminal &t) {
    return dynamic_cast<sim::ArmModuleImage *>(t.kernel().loader().image());
}

const sim::Task *key_thread(Terminal &t) {
    for (const auto &task : t.kernel().tasks())
        if (task->kind == sim::TaskKind::KernelThread && !task->exited) return task.get();
    return nullptr;
}

// A user's session with the node, its results in order; the same on both CPUs.
std::vector<long> session(Terminal &t) {
    std::vector<long> out;
    sim::Process &p = t.spawn(0, "app");
    const int fd = p.open();
    out.push_back(fd);
    out.push_back(t.kernel().loader().use_count());
    out.push_back(t.unload());  // busy while the file is open
    t.board().keys.press('5');
    const auto key = p.read(fd, 8, milliseconds(200));
    out.push_back(key ? key->result : -1);
    out.push_back(key && key->data == "5");
    t.board().keys.release('5');
    out.push_back(p.ioctl(fd, 0x1234, 0));
    out.push_back(p.ioctl(fd, TZ2_IOCTL_WIEGAND_TIMING, (2000u << 16) | 100u));
    out.push_back(p.write(fd, "+"));
    // A signal ends a blocked read: the object sees sigpending in its task.
    auto blocked = p.start_read(fd, 8);
    t.run_for(milliseconds(50));
    out.push_back(blocked->done);
    p.signal(2);
    out.push_back(p.wait(blocked, milliseconds(10)) ? blocked->result : -1);
    out.push_back(p.close(fd));
    out.push_back(t.kernel().loader().use_count());
    return out;
}

TEST(TerminalOnTheCpu, TheShippedObjectLoadsServesTheNodeAsTheHostBuildDoesAndUnloads) {
    std::vector<long> want;
    {
        Terminal host;  // one kernel model at a time
        ASSERT_EQ(host.load(), 0);
        want = session(host);
    }
    ASSERT_EQ(want.at(0), 3);
    ASSERT_EQ(want.at(2), -EBUSY);
    ASSERT_EQ(want.at(9), -ERESTARTSYS);

    Terminal t(on_cpu());
    ASSERT_EQ(t.load(), 0);
    sim::ArmModuleImage *image = image_of(t);
    ASSERT_NE(image, nullptr);
    // The thread named itself in its emulated task; the kernel's task agrees.
    t.run_for(milliseconds(1));
    const sim::Task *thread = key_thread(t);
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(thread->ts.comm, "Tarvolinex Key");
    // The name is in comm where the kernel reads it; the resource limits
    // before it keep theirs.
    {
        sim::ArmCpu &cpu = image->cpu();
        const std::uint32_t task = cpu.task_address(*t.kernel().find_task(thread->ts.pid));
        EXPECT_EQ(cpu.read_string(task + sim::ArmTaskLayout::comm, sim::ArmTaskLayout::comm_size),
                  "Tarvolinex Key");
        std::array<std::uint32_t, sim::ArmTaskLayout::rlim_size / 4> limits{};
        cpu.read_memory(task + sim::ArmTaskLayout::rlim, limits.data(), sizeof limits);
        EXPECT_EQ(limits, sim::ArmCpu::kTaskLimits);
    }
    const std::uint64_t before = image->cpu().instructions();
    EXPECT_EQ(session(t), want);
    EXPECT_GT(image->cpu().instructions(), before);
    EXPECT_GT(image->cpu().trap_count("__arch_copy_to_user"), 0u);
    EXPECT_EQ(t.unload(), 0);
    EXPECT_THAT(t.kernel().loader().last_leaks(), IsEmpty());
    EXPECT_EQ(key_thread(t), nullptr);
    EXPECT_THAT(t.errors(), IsEmpty());
}

// The probe object as a module: its load takes IRQ 11; told to, its unload
// leaves the line, an entry on one of its own wait queues, or a disabled
// scheduled tasklet of its own. Each load links afresh, from the object's
// initial data.
TEST(TerminalOnTheCpu, TheLeakCheckFindsWhatTheUnloadLeftAndTheNextLoadStartsAfresh) {
    Terminal t(on_cpu(TZ2_CPU_PROBE_OBJECT));
    const std::vector<std::string> left = {"", "interrupt handler on IRQ 11 (\"probe module\")",
                                           "wait entry on a queue of the module",
                                           "scheduled tasklet"};
    std::vector<std::string> expected_errors;
    for (int keep : {0, 1, 0, 2, 3, 0}) {
        ASSERT_EQ(t.load(), 0) << keep;
        ASSERT_TRUE(t.kernel().irq_line(11).requested);
        auto *flag = t.module_variable<int>("probe_keep");
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(*flag, 0) << "a fresh load";
        *flag = keep;
        ASSERT_EQ(t.unload(), 0);
        EXPECT_FALSE(t.kernel().irq_line(11).requested) << "freed, or reclaimed";
        EXPECT_TRUE(t.kernel().scheduled_tasklets().empty()) << "reclaimed";
        if (keep != 0) {
            EXPECT_THAT(t.kernel().loader().last_leaks(), ElementsAre(left[keep])) << keep;
            expected_errors.push_back("left behind by unload: " + left[keep]);
        } else {
            EXPECT_THAT(t.kernel().loader().last_leaks(), IsEmpty());
        }
    }
    EXPECT_EQ(t.errors(), expected_errors);
}

TEST(TerminalOnTheCpu, AnObjectInsmodCannotLinkIsRefusedWithItsMessage) {
    // The host build is no ARM relocatable object.
    Terminal t(on_cpu(Terminal::default_module_path()));
    EXPECT_EQ(t.load(), -ENOEXEC);
    EXPECT_FALSE(t.loaded());
    // insmod names the file it was given.
    EXPECT_THAT(t.log_text(), HasSubstr(Terminal::default_module_path() +
                                        ": ELF file not for this architecture"));
    EXPECT_THAT(t.errors(), IsEmpty());
}

// Same inputs and seed, the same run to the instruction: the busy part of a
// session (keys with bounce drawn from the seed, reads, a signal) twice.
TEST(TerminalOnTheCpu, TheSameRunTwiceIsTheSameToTheInstruction) {
    struct Run {
        std::uint64_t instructions, entries;
        std::vector<long> results;
        std::vector<std::pair<sim::Time, std::string>> log;
        bool operator==(const Run &) const = default;
    };
    const auto once = [] {
        Terminal t(on_cpu());
        EXPECT_EQ(t.load(), 0);
        Run r{};
        r.results = session(t);
        t.run_for(milliseconds(500));
        r.instructions = image_of(t)->cpu().instructions();
        r.entries = image_of(t)->cpu().emulator_entries();
        for (const sim::LogLine &l : t.log()) r.log.emplace_back(l.time, l.text);
        return r;
    };
    const Run a = once(), b = once();
    EXPECT_GT(a.instructions, 100000u);
    EXPECT_TRUE(a == b) << a.instructions << " / " << b.instructions << " instructions";
}

}  // namespace
