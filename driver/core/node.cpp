#include "core/node.h"

#include "core/command.h"
#include "core/control.h"
#include "core/event.h"

struct file_operations tzkey_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = tzkey_read,
    .write = tzkey_write,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = tzkey_ioctl,
    .mmap = nullptr,
    .open = tzkey_open,
    .flush = nullptr,
    .release = tzkey_release,
    .fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .readv = nullptr,
    .writev = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
};

devfs_handle_t devfs_handle = nullptr;

int tzkey_register(void) {
    const int result = devfs_register_chrdev(kTzkeyMajor, kTzkeyName, &tzkey_fops);
    // No node for a device that is not there: a load that fails here must
    // leave nothing a process could open while it is undone.
    if (result != 0) return result;
    devfs_handle = devfs_register(nullptr, kTzkeyName, DEVFS_FL_NONE, kTzkeyMajor, kTzkeyMinor,
                                  kTzkeyMode, &tzkey_fops, nullptr);
    return 0;
}

void tzkey_unregister(void) {
    devfs_unregister(devfs_handle);
    devfs_unregister_chrdev(kTzkeyMajor, kTzkeyName);
}
