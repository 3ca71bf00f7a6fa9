// The device node "tzkeypad".
#pragma once

#include "platform/kernel.h"

constexpr unsigned kTzkeyMajor = 241;
constexpr unsigned kTzkeyMinor = 0;
constexpr unsigned kTzkeyMode = CHRDEV_MODE_TYPE | 0600;  // 0x2180
constexpr const char *kTzkeyName = "tzkeypad";

extern struct file_operations tzkey_fops;
extern devfs_handle_t devfs_handle;

// Registration at load; the character device's result is the load's
// result, and the node is registered only once the device is.
int tzkey_register(void);
void tzkey_unregister(void);
