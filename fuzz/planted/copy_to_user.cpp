// The planted fault of the fuzzing demonstration (see docs/fuzzing.md): the
// copy is made, but a fault is never reported.
#undef __arch_copy_to_user
#include "platform/kernel.h"

extern "C" unsigned long tz2_planted_copy_to_user(void *to, const void *from, unsigned long n) {
    __arch_copy_to_user(to, from, n);
    return 0;
}
