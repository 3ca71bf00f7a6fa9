// Test-only entry points into the module's pin helpers and the keypad
// thread's queue, for the tests that cannot see them from outside.
#include "platform/hw_gpio.h"
#include "keypad/keypad.h"

extern "C" {

void probe_gpio_set_bits(unsigned long reg, unsigned int mask) { gpio_set_bits(reg, mask); }
void probe_gpio_clear_bits(unsigned long reg, unsigned int mask) { gpio_clear_bits(reg, mask); }
void probe_gpio_configure_pin(unsigned int port, unsigned int bit, unsigned int fn,
                              unsigned int pullup_disabled) {
    gpio_configure_pin(port, bit, fn, pullup_disabled);
}
void probe_usb_pwr(unsigned int pin, int on) { usb_pwr(pin, on); }
int probe_mread_gpio(unsigned int pin) { return mread_gpio(pin); }

// Sleeps on the keypad thread's queue as the thread does; returns the jiffies left.
long probe_keypad_thread_sleep(long timeout) {
    return sleep_on_timeout(&keypad_thread_wait, timeout);
}
}
