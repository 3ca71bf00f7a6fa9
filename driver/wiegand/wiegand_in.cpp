#include "wiegand/wiegand_in.h"

// Frames are not collected yet: a tick with Wiegand input enabled has
// nothing to end.
void wieg_in_tick_check(void) {}
