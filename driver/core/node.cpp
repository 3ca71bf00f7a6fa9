#include "core/node.h"

#include "core/event.h"

struct file_operations tzkey_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = tzkey_read,
    .write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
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
    devfs_handle = devfs_register(nullptr, kTzkeyName, DEVFS_FL_NONE, kTzkeyMajor, kTzkeyMinor, kTzkeyMode,
                                  &tzkey_fops, nullptr);
    return result;
}

void tzkey_unregister(void) {
    devfs_unregister(devfs_handle);
    devfs_unregister_chrdev(kTzkeyMajor, kTzkeyName);
}
