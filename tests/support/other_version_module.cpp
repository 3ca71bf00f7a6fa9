// A module object built for another kernel: the loader must refuse it.
#include "platform/kernel.h"

struct module __this_module = {sizeof(struct module), "other_version"};
MODULE_TAG("kernel_version=2.4.19");
MODULE_TAG("license=GPL");

extern "C" int init_module(void) { return 0; }
extern "C" void cleanup_module(void) {}
