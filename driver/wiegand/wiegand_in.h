// Wiegand input: frames received on XIN0 (Data0) and XIN1 (Data1).
#pragma once

// The I/O tick's end-of-frame check, made while Wiegand input is enabled.
void wieg_in_tick_check(void);
