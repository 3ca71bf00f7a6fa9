// The kernel services' results a test or scenario can set for the module's load.
#pragma once

#include <map>

namespace sim {

// Faults a test can inject into kernel services.
struct KernelFaults {
    std::map<unsigned, int> request_irq;  // irq -> result
    std::map<int, int> set_external_irq;  // irq -> result
    int register_chrdev = 0;              // result of devfs_register_chrdev
    int kernel_thread = 0;                // negative result of kernel_thread
};

}  // namespace sim
