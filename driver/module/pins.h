// The pin configuration the module gives every pin it owns at load.
#pragma once

void configure_pins(void);
