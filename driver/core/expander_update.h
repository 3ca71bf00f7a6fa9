// Indicator and RF states for the expander's output port 0, and the hand-over
// to the keypad thread, which alone talks to the expander: both live with the
// keypad (nLEDStat, RFON, keypad_request_update).
#pragma once

#include "keypad/keypad.h"
