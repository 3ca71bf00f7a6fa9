#include "io/iotick.h"

#include "core/event.h"
#include "platform/hw_gpio.h"
#include "wiegand/wiegand_in.h"
#include "wiegand/wiegand_out.h"

int itc_hook_status = 0;
int xin0_status = 0;
int xin1_status = 0;
int tamper_status = 0;
unsigned int tamper_report_time = 0;
int tamper_mode = 0;
int tamper2_enabled = 1;
int g_wiegand_input_enabled = 0;

namespace {

// One two-state input: a change is reported and ends the tick (true), so
// changes between two ticks come out one per tick.
bool input_changed(int *status, int state, unsigned char became_1, unsigned char became_0) {
    if (state != 0 && *status == 0) {
        report_event(became_1);
        *status = 1;
        return true;
    }
    if (state == 0 && *status == 1) {
        report_event(became_0);
        *status = 0;
        return true;
    }
    *status = state != 0 ? 1 : 0;
    return false;
}

void tamper_duty() {
    // jiffies compared as a 32-bit unsigned difference, so a wrap of the
    // counter still measures the time since the last report.
    const unsigned int now = static_cast<unsigned int>(jiffies);
    const bool repeat = tamper_mode == 1 && now - tamper_report_time > kTamperRepeatJiffies;
    const int main_line = mread_gpio(PIN_TAMPER);
    const int bracket_line = mread_gpio(PIN_BRACKET_TAMPER);
    const bool active = main_line != 0 || (bracket_line == 0 && tamper2_enabled != 0);
    if (active && (tamper_status == 0 || repeat)) {
        tamper_status = 1;
        tamper_report_time = now;
        report_event(TZ2_EV_TAMPER);
    } else if (!active && (tamper_status == 1 || repeat)) {
        tamper_status = 0;
        tamper_report_time = now;
        report_event(TZ2_EV_TAMPER_CLEAR);
    }
}

}  // namespace

void iotimer_interrupt(int, void *, struct pt_regs *) {
    wieg_out_step();
    if (input_changed(&itc_hook_status, mread_gpio(PIN_HOOK) == 0, TZ2_EV_HOOK_LOW,
                      TZ2_EV_HOOK_HIGH))
        return;
    if (g_wiegand_input_enabled != 0) {
        wieg_in_tick_check();
    } else {
        if (input_changed(&xin0_status, mread_gpio(PIN_XIN0), TZ2_EV_XIN0_HIGH, TZ2_EV_XIN0_LOW))
            return;
        if (input_changed(&xin1_status, mread_gpio(PIN_XIN1), TZ2_EV_XIN1_HIGH, TZ2_EV_XIN1_LOW))
            return;
    }
    tamper_duty();
}
