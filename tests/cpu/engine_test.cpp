// The emulated CPU runs on the pinned engine, Unicorn 2.1.1 (scripts/setup.sh
// unpacks it; the build looks for it first and gives the CPU's library a run
// path to it). A build against another copy, or a run that loads one (the
// system's 2.0.1 is about half as fast), fails here rather than quietly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <string>

namespace {

std::string dotted(unsigned v) {
    char s[32];
    std::snprintf(s, sizeof s, "%u.%u.%u", v >> 24, (v >> 16) & 0xFFu, (v >> 8) & 0xFFu);
    return s;
}

TEST(Engine, IsThePinnedUnicornInTheHeadersAndInTheLoadedLibrary) {
    // As uc_version() gives it: major, minor, patch, 255 for a final release.
    constexpr unsigned kPinned = (2u << 24) | (1u << 16) | (1u << 8) | 0xFFu;
    EXPECT_EQ(std::to_string(UC_API_MAJOR) + "." + std::to_string(UC_API_MINOR) + "." +
                  std::to_string(UC_API_PATCH),
              dotted(kPinned))
        << "built against other headers";
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&uc_version), &where), 0);
    unsigned major = 0, minor = 0;
    const unsigned loaded = uc_version(&major, &minor);
    EXPECT_EQ(dotted(loaded), dotted(kPinned)) << "loaded from " << where.dli_fname;
    EXPECT_EQ(loaded, kPinned);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 1u);
}

}  // namespace
