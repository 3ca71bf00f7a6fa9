// A terminal with no host module, an emulated CPU with the kernel's exports,
// and the probe object linked by our insmod as the module is.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/arm_cpu.h"
#include "cpu/arm_exports.h"
#include "cpu/arm_module.h"
#include "kernel/kernel.h"
#include "soc/s3c2410.h"
#include "terminal.h"

namespace cpu_test {

struct Rig {
    sim::Terminal term;
    sim::ArmCpu cpu{term.kernel()};
    sim::ArmKernelExports exports{cpu};
    sim::LinkedModule obj;

    Rig() {
        cpu.map_soc_registers();
        const auto bytes = sim::read_file_bytes(TZ2_CPU_PROBE_OBJECT);
        if (!bytes) throw std::runtime_error("no " TZ2_CPU_PROBE_OBJECT);
        sim::InsmodOptions options;
        options.name = "cpu_probe";
        sim::InsmodResult r = sim::link_arm_module(cpu, *bytes, options);
        if (!r.module) throw std::runtime_error(r.errors.empty() ? "no link" : r.errors.front());
        obj = std::move(*r.module);
    }
    std::uint32_t at(const std::string &name) const {
        const auto it = obj.globals.find(name);
        if (it == obj.globals.end()) throw std::runtime_error("no symbol " + name);
        return it->second;
    }
    std::uint32_t var(const char *name) { return cpu.read_u32(at(name)); }
    // Calls a function of the object in a kernel process context of its own
    // (after `before`, in that context); 0xDEADBEEF if it did not return.
    std::uint32_t call(const char *fn, std::initializer_list<std::uint32_t> args = {},
                       const std::function<void()> &before = {}) {
        std::uint32_t r = 0xDEADBEEF;
        const std::vector<std::uint32_t> a(args);
        term.run_in_kernel(
            [&] {
                if (before) before();
                r = cpu.call(at(fn), std::span<const std::uint32_t>(a));
            },
            sim::seconds(3600));
        return r;
    }
    // A main interrupt source requests after `delay`.
    void request_in(sim::Time delay, unsigned line) {
        term.events().schedule_in(delay, [this, line] { term.soc().intc.request(line); });
    }
};

}  // namespace cpu_test
