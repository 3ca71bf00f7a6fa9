// The kernel log: printk's lines and the model's own, with their times.
#include "kernel/kernel.h"

#include <cstdio>

namespace sim {

void Kernel::printk(const std::string &text) {
    preempt();
    log_.push_back({now(), text});
    if (echo_log)
        std::fprintf(stderr, "[%12.6f] %s", static_cast<double>(now()) / 1e9, text.c_str());
}

void Kernel::error(const std::string &what) { diagnostics_.error("kernel", what); }

// Every model's errors, the kernel's own and the others', in the log.
void Kernel::log_error(const Diagnostic &d) {
    log_.push_back({d.time, "[model error] " + d.text + "\n", true});
    if (echo_log) std::fprintf(stderr, "[model error] %s\n", d.text.c_str());
}

}  // namespace sim
