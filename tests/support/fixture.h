// A terminal per test; whatever the models flagged fails the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "board/board.h"
#include "kernel/kernel.h"
#include "kernel/module_loader.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"
#include "terminal.h"
#include "test_module.h"

namespace tz2test {

using sim::microseconds;
using sim::milliseconds;
using sim::nanoseconds;
using sim::seconds;

class TerminalTest : public ::testing::Test {
  protected:
    // The built module, or $TZ2_MODULE; $TZ2_ECHO_LOG=1 shows the log as it grows.
    virtual sim::Terminal::Options options() { return sim::Terminal::Options::from_environment(); }
    void SetUp() override { term = std::make_unique<sim::Terminal>(options()); }
    void TearDown() override {
        if (term->loaded()) {
            EXPECT_EQ(term->unload(), 0);
        }
        auto errors = term->errors();
        EXPECT_THAT(errors, ::testing::IsEmpty());
        term.reset();
    }
    sim::Terminal &t() { return *term; }
    // A global of the module by its name. A name the module does not have
    // (renamed, or left out of this build) fails the test with the name
    // instead of crashing it.
    template <typename T>
    T &module_global(const char *name) {
        T *p = term->module_variable<T>(name);
        if (p == nullptr) throw std::runtime_error(std::string("the module has no global ") + name);
        return *p;
    }
    template <typename Fn>
    Fn *module_fn(const char *name) {
        void *p = term->symbol(name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<Fn *>(p);
    }
    std::unique_ptr<sim::Terminal> term;
};

// A terminal running the test variant of the module.
class ProbeTest : public TerminalTest {
  protected:
    sim::Terminal::Options options() override { return test_module_options(); }
};

}  // namespace tz2test
