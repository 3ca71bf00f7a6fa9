// The module boundary: load and unload through the loader, use counts, the
// leak check, and a fresh module image at each load.
#include <cstdlib>

#include "kernel/module_loader.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

// Loads and unloads module objects in a simulated terminal and checks what each step leaves in the
// kernel: the device node, the driver table, the use count, the log and the leak list. The fixture
// tests call functions inside the loaded module by name, which works only between a load and the
// matching unload. The plain tests build their own terminals because they need other options or a
// changed environment.
class LoaderTest : public ProbeTest {};

TEST_F(LoaderTest, LoadRegistersTheNodeAndUnloadRemovesIt) {
    ASSERT_EQ(t().load(), 0);
    const sim::DevNode *n = t().kernel().vfs().node("tzkeypad");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->major, 241u);
    EXPECT_EQ(n->minor, 0u);
    // In octal this is 020600: a character device that its owner may read and write, with no
    // rights for group or others.
    EXPECT_EQ(n->mode, 0x2180u);
    // Asserted first because at() on the next line throws when the major is absent.
    ASSERT_EQ(t().kernel().vfs().chrdevs().count(241), 1u);
    EXPECT_EQ(t().kernel().vfs().chrdevs().at(241).name, "tzkeypad");
    ASSERT_EQ(t().unload(), 0);
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    EXPECT_TRUE(t().kernel().vfs().chrdevs().empty());
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
}

TEST_F(LoaderTest, TagsAreReadFromTheObject) {
    // The tags come from the object file itself, so nothing has to be loaded.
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
    // The open file holds one use, so the unload is refused and the module stays fully loaded;
    // closing the file drops the count to 0 and the same call succeeds.
    EXPECT_EQ(t().unload(), -EBUSY);
    EXPECT_TRUE(t().loaded());
    EXPECT_EQ(p.close(fd), 0);
    EXPECT_EQ(t().unload(), 0);
}

TEST_F(LoaderTest, NodeIsForItsOwnerOnly) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &other = t().spawn(1000);
    // User 1000 is not the owner, and the node's mode gives others nothing, so the open fails
    // before a descriptor exists.
    EXPECT_EQ(other.open(), -EACCES);
    sim::Process &root = t().spawn(0);
    const int fd = root.open();
    EXPECT_GE(fd, 0);
    root.close(fd);
}

TEST_F(LoaderTest, EachLoadStartsFromTheModulesInitialData) {
    ASSERT_EQ(t().load(), 0);
    // Changes the module's own data, so that a second load reusing the old image would still show
    // 'x'.
    ASSERT_TRUE(
        t().run_in_kernel([&] { module_fn<void(unsigned char)>("probe_store_event")('x'); }));
    EXPECT_EQ(module_fn<unsigned char()>("probe_slot")(), 'x');
    ASSERT_EQ(t().unload(), 0);
    ASSERT_EQ(t().load(), 0);
    // The function is looked up again because an address from the first load belongs to an image
    // that has been unloaded.
    EXPECT_EQ(module_fn<unsigned char()>("probe_slot")(), 0);
}

TEST_F(LoaderTest, LeakCheckCatchesAHandlerLeftInstalled) {
    ASSERT_EQ(t().load(), 0);
    ASSERT_TRUE(t().run_in_kernel([&] { EXPECT_EQ(module_fn<int()>("probe_leak_handler")(), 0); }));
    // A leak does not make the unload fail; it is reported only through last_leaks.
    ASSERT_EQ(t().unload(), 0);
    // This reference points into the loader, so it must not be used after the terminal is reset
    // below.
    const auto &leaks = t().kernel().loader().last_leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_THAT(leaks[0], ::testing::HasSubstr("IRQ 20"));
    // The leak was reclaimed, so the line is free again.
    EXPECT_FALSE(t().kernel().irq_line(20).requested);
    term.reset();  // the reported leak was the point
    term = std::make_unique<sim::Terminal>();
}

TEST(Loader, ModuleForAnotherKernelVersionIsRefused) {
    sim::Terminal::Options o;
    o.module_path = std::string(TZ2_TEST_BINARY_DIR) + "/other_version_module.so";
    sim::Terminal t(o);
    // The version is compared before the module counts as loaded: the load returns an error,
    // loaded() stays false and the log gives the reason.
    EXPECT_EQ(t.load(), -EINVAL);
    EXPECT_FALSE(t.loaded());
    EXPECT_THAT(t.log_text(), ::testing::HasSubstr("kernel-module version mismatch"));
    EXPECT_THAT(t.log_text(), ::testing::HasSubstr("2.4.19"));
}

// The environment chooses the module only where a caller asks for it: a
// Terminal built from plain options loads the module built with it.
TEST(Loader, TheEnvironmentChoosesTheModuleOnlyWhenAskedFor) {
    const std::string other = std::string(TZ2_TEST_BINARY_DIR) + "/other_version_module.so";
    ASSERT_EQ(setenv("TZ2_MODULE", other.c_str(), 1), 0);
    ASSERT_EQ(setenv("TZ2_ECHO_LOG", "0", 1), 0);
    // The options keep the values read here, so they still name the other module whatever happens
    // to the environment later.
    const sim::Terminal::Options from_env = sim::Terminal::Options::from_environment();
    EXPECT_EQ(from_env.module_path, other);
    EXPECT_FALSE(from_env.echo_log);
    // The default path follows the variable too, yet the plain terminal below does not, because
    // its options were never filled from the environment.
    EXPECT_EQ(sim::Terminal::default_module_path(), other);
    {
        // The scopes destroy one terminal before the next is built.
        sim::Terminal plain;
        EXPECT_EQ(plain.load(), 0);
        EXPECT_EQ(plain.unload(), 0);
    }
    {
        sim::Terminal asked(from_env);
        EXPECT_EQ(asked.load(), -EINVAL);  // the other kernel version's module
    }
    // Environment variables belong to the whole process, so leaving them set would change which
    // module later tests pick.
    unsetenv("TZ2_MODULE");
    unsetenv("TZ2_ECHO_LOG");
    // An empty path stands for no choice made, which is how the options look when the variable is
    // absent.
    EXPECT_TRUE(sim::Terminal::Options::from_environment().module_path.empty());
    EXPECT_NE(sim::Terminal::default_module_path(), other);
}

TEST(Loader, TagsAreShownLikeModinfo) {
    const std::string path = sim::Terminal::default_module_path();
    const std::string text = sim::format_modinfo(path, sim::read_module_tags(path));
    // Values start in column 17: "filename:" has 9 characters and gets 7 spaces, while
    // "kernel_version:" has 15 and gets 1.
    EXPECT_THAT(text, ::testing::StartsWith("filename:       " + path + "\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nkernel_version: 2.4.18-rmk7-pxa1\n"));
    EXPECT_THAT(
        text, ::testing::HasSubstr("\ndescription:    Keypad/IO/Wiegand driver for Tarvolinex\n"));
}

}  // namespace
