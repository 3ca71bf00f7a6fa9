// Module entry and exit, and the module tags.
#include "core/node.h"
#include "platform/kernel.h"

struct module __this_module = {sizeof(struct module), "tz2_keypad"};

MODULE_TAG("kernel_version=2.4.18-rmk7-pxa1");
MODULE_TAG("using_checksums=1");
MODULE_TAG("license=Proprietary");
MODULE_TAG("description=Keypad/IO/Wiegand driver for Tarvolinex");

namespace {

int init_gpio_button(void) {
    const int result = tzkey_register();
    if (result != 0) {
        // Nothing of a failed load may stay behind.
        devfs_unregister(devfs_handle);
        devfs_handle = nullptr;
    }
    return result;
}

void exit_gpio_button(void) { tzkey_unregister(); }

}  // namespace

extern "C" int init_module(void) { return init_gpio_button(); }
extern "C" void cleanup_module(void) { exit_gpio_button(); }
