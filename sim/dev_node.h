// A node of the kernel model's device file system, as the Terminal shows it.
#pragma once

#include <string>

struct file_operations;  // the driver's (platform/kernel.h)

namespace sim {

struct DevNode {
    std::string name;
    unsigned major;
    unsigned minor;
    unsigned mode;  // type and permission bits
    file_operations *fops;
    int owner_uid = 0;
    int owner_gid = 0;
};

}  // namespace sim
