// A module object linked by our insmod against the emulated CPU's exports,
// its image placed in the CPU's memory where insmod laid it out; and the
// module image the kernel model's loader runs it through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cpu/arm_cpu.h"
#include "cpu/arm_exports.h"
#include "kernel/insmod.h"
#include "kernel/module_loader.h"

namespace sim {

// The CPU's exports as the terminal kernel's symbol table names them: each
// one under its versioned name when the table the object is built for has
// one (otherwise its plain name), and Using_Versions when it has that.
KernelSymbolTable arm_kernel_symbols(const ArmCpu &cpu);

// An empty kernel version in `options` stands for the kernel model's own.
// `host`, when given, is set to where the host sees the image.
InsmodResult link_arm_module(ArmCpu &cpu, const std::vector<std::uint8_t> &object,
                             InsmodOptions options = {}, std::uint8_t **host = nullptr);

// The terminal's ARM object executed on the emulated CPU: each load links it
// afresh into a CPU of its own (so each load starts from the object's
// initial data), init_module and cleanup_module run as module code.
class ArmModuleImage final : public ModuleImage {
  public:
    explicit ArmModuleImage(Kernel &kernel, ArmCpuOptions options = {});
    int link(const std::string &path) override;
    int init_module() override;
    void cleanup_module() override;
    module *self() override { return &self_; }
    // Its proxies, and the object's own memory (its tasklet_structs).
    bool contains(const void *p) const override;
    void add_leaks(std::vector<std::string> &out) const override;
    bool call_function(const char *name, long &result) override;

    ArmCpu &cpu() { return cpu_; }
    const std::string &path() const { return path_; }  // the object linked
    const LinkedModule &linked() const { return linked_; }
    // The address of a global symbol of the object, or 0.
    std::uint32_t address_of(const std::string &name) const;
    // Its data as the host sees it (the image is host memory mapped into the
    // CPU), for tests that look at the module's variables. ARM layouts.
    void *symbol(const char *name) const override;

  private:
    ArmCpu cpu_;
    ArmKernelExports exports_{cpu_};
    LinkedModule linked_;
    std::string path_;
    std::uint8_t *host_image_ = nullptr;
    module self_{};
};

// The loader's factory of images on the emulated CPU (Terminal::Options'
// module_image). `made`, when set, is told of each image as it is made.
std::function<std::unique_ptr<ModuleImage>()> arm_module_images(
    Kernel &kernel, ArmCpuOptions options = {},
    std::function<void(ArmModuleImage &)> made = {});

}  // namespace sim
