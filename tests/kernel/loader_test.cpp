// The module boundary: load and unload through the loader, use counts, the
// leak check, and a fresh module image at each load.
#include "kernel/module_loader.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

class LoaderTest : public ProbeTest {};

TEST_F(LoaderTest, LoadRegistersTheNodeAndUnloadRemovesIt) {
    ASSERT_EQ(t().load(), 0);
    const sim::DevNode *n = t().kernel().vfs().node("tzkeypad");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->major, 241u);
    EXPECT_EQ(n->minor, 0u);
    EXPECT_EQ(n->mode, 0x2180u);
    ASSERT_EQ(t().kernel().vfs().chrdevs().count(241), 1u);
    EXPECT_EQ(t().kernel().vfs().chrdevs().at(241).name, "tzkeypad");
    ASSERT_EQ(t().unload(), 0);
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    EXPECT_TRUE(t().kernel().vfs().chrdevs().empty());
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
}

TEST_F(LoaderTest, TagsAreReadFromTheObject) {
    const auto tags = sim::read_module_tags(sim::Terminal::default_module_path());
    auto has = [&](const std::string &k, const std::string &v) {
        for (auto &[key, value] : tags)
            if (key == k && value == v) return true;
        return false;
    };
    EXPECT_TRUE(has("kernel_version", "2.4.18-rmk7-pxa1"));
    EXPECT_TRUE(has("license", "Proprietary"));
    EXPECT_TRUE(has("description", "Keypad/IO/Wiegand driver for Tarvolinex"));
}

TEST_F(LoaderTest, OpenNodeKeepsTheModuleLoaded) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t().kernel().loader().use_count(), 1);
    EXPECT_EQ(t().unload(), -EBUSY);
    EXPECT_TRUE(t().loaded());
    EXPECT_EQ(p.close(fd), 0);
    EXPECT_EQ(t().unload(), 0);
}

TEST_F(LoaderTest, NodeIsForItsOwnerOnly) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &other = t().spawn(1000);
    EXPECT_EQ(other.open(), -EACCES);
    sim::Process &root = t().spawn(0);
    const int fd = root.open();
    EXPECT_GE(fd, 0);
    root.close(fd);
}

TEST_F(LoaderTest, EachLoadStartsFromTheModulesInitialData) {
    ASSERT_EQ(t().load(), 0);
    ASSERT_TRUE(t().run_in_kernel([&] { module_fn<void(unsigned char)>("probe_store_event")('x'); }));
    EXPECT_EQ(module_fn<unsigned char()>("probe_slot")(), 'x');
    ASSERT_EQ(t().unload(), 0);
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(module_fn<unsigned char()>("probe_slot")(), 0);
}

TEST_F(LoaderTest, LeakCheckCatchesAHandlerLeftInstalled) {
    ASSERT_EQ(t().load(), 0);
    ASSERT_TRUE(t().run_in_kernel([&] { EXPECT_EQ(module_fn<int()>("probe_leak_handler")(), 0); }));
    ASSERT_EQ(t().unload(), 0);
    const auto &leaks = t().kernel().loader().last_leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_THAT(leaks[0], ::testing::HasSubstr("IRQ 20"));
    // The leak was reclaimed, so the line is free again.
    EXPECT_FALSE(t().kernel().irq_line(20).requested);
    term.reset();  // the reported leak was the point
    term = std::make_unique<sim::Terminal>();
}

}  // namespace
