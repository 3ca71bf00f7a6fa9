// Simulated time as the terminal's users see it: sim::Time in nanoseconds,
// the unit helpers (microseconds(), milliseconds(), ...) and kNever.
#pragma once

#include "time/event_queue.h"
