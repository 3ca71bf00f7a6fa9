// The device node "tzkeypad".
#pragma once

#include "platform/kernel.h"
#include "tz2/tz2_keypad.h"

constexpr unsigned kTzkeyMajor = TZ2_NODE_MAJOR;
constexpr unsigned kTzkeyMinor = TZ2_NODE_MINOR;
constexpr unsigned kTzkeyMode = CHRDEV_MODE_TYPE | TZ2_NODE_PERMS;  // 0x2180
static_assert(kTzkeyMode == TZ2_NODE_MODE);
constexpr const char *kTzkeyName = TZ2_NODE_NAME;

extern struct file_operations tzkey_fops;
extern devfs_handle_t devfs_handle;

// Registration at load; the character device's result is the load's
// result, and the node is registered only once the device is.
int tzkey_register(void);
void tzkey_unregister(void);
