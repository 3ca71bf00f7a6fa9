// The kernel's rules that a module can break, each broken on purpose by the
// rules module (tests/support/rules_module.cpp): the model answers as 2.4.18
// would, with its result or a model error.
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace tz2test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr unsigned kRdOnly = 0, kWrOnly = 1, kRdWr = 2, kNoAccess = 3, kTrunc = 01000;
constexpr int kEBADF = 9;

std::string rules_module(bool failing = false) {
    return std::string(TZ2_TEST_BINARY_DIR) +
           (failing ? "/rules_module_failing.so" : "/rules_module.so");
}

// A terminal on the rules module whose errors each test checks itself.
class RulesTest : public TerminalTest {
  protected:
    sim::Terminal::Options options() override {
        sim::Terminal::Options o;
        o.module_path = rules_module(failing_);
        return o;
    }
    void TearDown() override { term.reset(); }
    void make_failing() {
        failing_ = true;
        term.reset();  // one kernel model at a time
        term = std::make_unique<sim::Terminal>(options());
    }
    // A program in p that sleeps one jiffy, then opens `path`: it runs while
    // a load or an unload started right after it sleeps.
    std::shared_ptr<sim::Call> open_after_a_jiffy(sim::Process &p, const std::string &path) {
        return p.start_program([this, &p, path](sim::Call &call) {
            sim::Kernel &k = t().kernel();
            k.current_task().ts.state = TASK_UNINTERRUPTIBLE;
            k.schedule_timeout(1);
            call.result = k.vfs().open(p.task(), path, kRdWr);
        });
    }
    bool failing_ = false;
};

// ---- tasklet_kill ------------------------------------------------------------------

// The tasklet rules hold the same on both faces: the rules module as a host
// object, and as an ARM object on the emulated CPU, where the model acts on
// the object's own tasklet_struct.
enum class Face { Host, Arm };

class TaskletRules : public RulesTest, public ::testing::WithParamInterface<Face> {
  protected:
    sim::Terminal::Options options() override {
        sim::Terminal::Options o = RulesTest::options();
#ifdef TZ2_RULES_ARM_OBJECT
        if (GetParam() == Face::Arm) {
            o.cpu = sim::Terminal::Cpu::Arm;
            o.module_path = TZ2_RULES_ARM_OBJECT;
        }
#endif
        return o;
    }
    // Runs a function of the module (no arguments) in the calling context.
    template <typename R>
    R call(const char *name) {
        if (GetParam() == Face::Host) return module_fn<R()>(name)();
        long r = 0;
        sim::ModuleImage *image = t().kernel().loader().image();
        EXPECT_NE(image, nullptr);
        EXPECT_TRUE(image != nullptr && image->call_function(name, r)) << name;
        return static_cast<R>(r);
    }
};

// What the unload did before its tasklets were enabled again after the
// handlers went: an edge scheduled a tasklet while it was disabled, and the
// unload killed it. It never returns, on either face.
TEST_P(TaskletRules, KillOnADisabledScheduledTaskletNeverReturns) {
    ASSERT_EQ(t().load(), 0);
    EXPECT_FALSE(t().run_in_kernel([&] { call<void>("rules_kill_disabled_scheduled"); },
                                   milliseconds(100)));
    EXPECT_THAT(t().errors(),
                ElementsAre("tasklet_kill on a disabled tasklet that is scheduled never returns"));
}

TEST_P(TaskletRules, KillMaskedIsAnErrorAndReturnsOnlyOnceTheTaskletRan) {
    ASSERT_EQ(t().load(), 0);
    int runs = -1;
    ASSERT_TRUE(t().run_in_kernel([&] { runs = call<int>("rules_kill_scheduled_masked"); }));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(t().kernel().scheduled_tasklets().empty());
    EXPECT_THAT(t().errors(),
                ElementsAre("tasklet_kill with local interrupts masked (it can yield)"));
    EXPECT_EQ(t().unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faces, TaskletRules,
                         ::testing::Values(Face::Host
#ifdef TZ2_RULES_ARM_OBJECT
                                           ,
                                           Face::Arm
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Face> &info) {
                             return info.param == Face::Host ? "Host" : "Arm";
                         });

// ---- the module's state at load and unload ----------------------------------------

TEST_F(RulesTest, OpenWhileTheUnloadRunsIsRefused) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    auto opened = open_after_a_jiffy(p, "/dev/rules_own");
    ASSERT_EQ(t().unload(), 0);  // cleanup_module sleeps two jiffies
    ASSERT_TRUE(p.wait(opened, milliseconds(1)));
    EXPECT_EQ(opened->result, -ENODEV);
    EXPECT_FALSE(t().loaded());
    EXPECT_THAT(t().errors(), IsEmpty());
}

TEST_F(RulesTest, FileOpenedDuringAFailedLoadIsAnErrorAndNeverReachesTheGoneModule) {
    make_failing();
    sim::Process &p = t().spawn(0);
    auto opened = open_after_a_jiffy(p, "/dev/rules_rw");
    EXPECT_EQ(t().load(), -EIO);  // init_module sleeps five jiffies, then fails
    ASSERT_TRUE(opened->done);
    const int fd = static_cast<int>(opened->result);
    ASSERT_GE(fd, 0);  // an open during init_module is allowed
    EXPECT_THAT(t().errors(), ElementsAre("file left open on a module that failed to load"));
    // The object is gone: no call and no close may reach it.
    EXPECT_EQ(p.write(fd, "x"), -ENODEV);
    EXPECT_EQ(p.ioctl(fd, 1, 0), -ENODEV);
    EXPECT_EQ(p.close(fd), 0);
    EXPECT_EQ(t().kernel().vfs().open_files(), 0u);
    EXPECT_EQ(t().load(), -EIO);  // and the object can be loaded again
}

TEST_F(RulesTest, FileLeftOpenAtUnloadOnOperationsWithNoOwnerIsAnErrorAndIsCutOff) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open("/dev/rules_anon");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t().kernel().loader().use_count(), 0);  // nothing holds the module
    ASSERT_EQ(t().unload(), 0);
    EXPECT_THAT(t().errors(), ElementsAre("file left open on an unloaded module"));
    EXPECT_EQ(p.write(fd, "x"), -ENODEV);
    EXPECT_EQ(p.close(fd), 0);
}

// ---- open modes and permissions ---------------------------------------------------------

struct OpenCase {
    const char *name;
    const char *node;
    int uid;
    int gid;
    unsigned flags;
    int open;   // 0: opens
    long read;  // of a count of 4 (the module returns 0)
    long write; // of 4 bytes (the module takes them all)
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenModes : public RulesTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenModes, AreCheckedAsLinuxChecksThem) {
    const OpenCase &c = GetParam();
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(c.uid);
    p.task().gid = c.gid;
    const int fd = p.open(std::string("/dev/") + c.node, c.flags);
    if (c.open != 0) {
        EXPECT_EQ(fd, c.open);
    } else {
        ASSERT_GE(fd, 0);
        auto r = p.read(fd, 4);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->result, c.read);
        EXPECT_EQ(p.write(fd, "abcd"), c.write);
        EXPECT_EQ(p.close(fd), 0);
    }
    EXPECT_THAT(t().errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenModes,
    ::testing::Values(
        OpenCase{"ReadOnlyNodeReadOnly", "rules_r", 1000, 1000, kRdOnly, 0, 0, -kEBADF},
        OpenCase{"ReadOnlyNodeWriteOnly", "rules_r", 1000, 1000, kWrOnly, -EACCES, 0, 0},
        OpenCase{"ReadOnlyNodeReadWrite", "rules_r", 1000, 1000, kRdWr, -EACCES, 0, 0},
        OpenCase{"ReadOnlyNodeMode3", "rules_r", 1000, 1000, kNoAccess, -EACCES, 0, 0},
        OpenCase{"ReadOnlyNodeTruncate", "rules_r", 1000, 1000, kRdOnly | kTrunc, -EACCES, 0, 0},
        OpenCase{"WriteOnlyNodeWriteOnly", "rules_w", 1000, 1000, kWrOnly, 0, -kEBADF, 4},
        OpenCase{"WriteOnlyNodeReadOnly", "rules_w", 1000, 1000, kRdOnly, -EACCES, 0, 0},
        OpenCase{"WriteOnlyNodeMode3", "rules_w", 1000, 1000, kNoAccess, -EACCES, 0, 0},
        OpenCase{"ReadWriteNodeReadWrite", "rules_rw", 1000, 1000, kRdWr, 0, 0, 4},
        OpenCase{"ReadWriteNodeMode3OpensForNeither", "rules_rw", 1000, 1000, kNoAccess, 0,
                 -kEBADF, -kEBADF},
        OpenCase{"GroupBitsForTheNodesGroup", "rules_rw", 1000, 0, kRdOnly, -EACCES, 0, 0},
        OpenCase{"OwnerOnlyNodeMode3ForAnotherUser", "rules_own", 1000, 1000, kNoAccess,
                 -EACCES, 0, 0},
        OpenCase{"OwnerOnlyNodeMode3ForRoot", "rules_own", 0, 0, kNoAccess, 0, -kEBADF,
                 -kEBADF}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- signals ------------------------------------------------------------------------------

TEST_F(RulesTest, SignalBetweenCallsInterruptsTheNextSleepOnly) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open("/dev/rules_own");
    ASSERT_GE(fd, 0);
    p.signal(2);  // no call in progress
    t().run_for(milliseconds(5));
    auto first = p.read(fd, 1, milliseconds(1));
    ASSERT_TRUE(first.has_value()) << "the pending signal did not end the sleep";
    EXPECT_EQ(first->result, -ERESTARTSYS);
    // Taken on the way back: the next read sleeps until it is woken.
    auto second = p.start_read(fd, 1);
    t().run_for(milliseconds(20));
    EXPECT_FALSE(second->done);
    auto wake = module_fn<void()>("rules_wake");
    ASSERT_TRUE(t().run_in_kernel([&] { wake(); }));
    ASSERT_TRUE(p.wait(second, milliseconds(1)));
    EXPECT_EQ(second->result, 0);
    EXPECT_EQ(p.close(fd), 0);
    EXPECT_THAT(t().errors(), IsEmpty());
}

}  // namespace
