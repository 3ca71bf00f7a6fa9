// tz2sim modinfo on the shipped ARM object and on something that is not one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "command_line.h"

namespace {

using tz2sim_test::Output;
// The alias is a pointer to the shared helper, which runs the command and returns its status and
// text.
const auto run = tz2sim_test::run_tz2sim;

TEST(ModinfoCommand, ShowsTheArmObjectsTags) {
    const Output out = run(std::string("modinfo ") + TZ2_ARM_MODULE_OBJECT);
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_THAT(out.text,
                testing::HasSubstr(std::string("filename:       ") + TZ2_ARM_MODULE_OBJECT));
    // The newline at the end makes sure that the value stops there, so a longer version string
    // would not match.
    EXPECT_THAT(out.text, testing::HasSubstr("kernel_version: 2.4.18-rmk7-pxa1\n"));
    EXPECT_THAT(out.text, testing::HasSubstr("license:        Proprietary\n"));
    EXPECT_THAT(out.text,
                testing::HasSubstr("description:    Keypad/IO/Wiegand driver for Tarvolinex\n"));
}

TEST(ModinfoCommand, RefusesAFileWithoutTags) {
    // The file exists, so what is refused is its content. That gives status 1, whereas leaving out
    // the argument below is a usage error with status 2.
    const Output out = run(std::string("modinfo ") + TZ2_SOURCE_DIR + "/README.md");
    EXPECT_EQ(out.status, 1);
    EXPECT_THAT(out.text, testing::HasSubstr("no module tags"));
    EXPECT_EQ(run("modinfo").status, 2);
}

}  // namespace
