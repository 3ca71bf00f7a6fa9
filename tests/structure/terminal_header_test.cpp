// The Terminal's headers next to the C library's: a program that includes
// <fcntl.h> first (as any that also opens host files does) still compiles,
// and the default open flags are the C library's read-write.
#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "process.h"
#include "terminal.h"

namespace {

TEST(TerminalHeader, CompilesAfterTheCLibraryAndOpensReadWriteByDefault) {
    static_assert(sim::Process::kReadWrite == O_RDWR);
    sim::Terminal t;
    ASSERT_EQ(t.load(), 0);
    sim::Process &p = t.spawn(0);
    const int fd = p.open();
    ASSERT_GE(fd, 0);
    EXPECT_NE(p.write(fd, "x"), -EBADF) << "opened with write access";
    EXPECT_EQ(p.close(fd), 0);
}

}  // namespace
