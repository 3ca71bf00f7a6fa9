#include "intercom/bell.h"

#include "platform/hw_gpio.h"
#include "platform/hw_timebase.h"
#include "intercom/itc_receiver.h"
#include "platform/kernel.h"
#include "platform/regs.h"

unsigned short itc_timer_count = 0;
int itcbell_status = 0;
int itcbell_count = 0;
int itcbell_bit = 0;

namespace {

constexpr unsigned int kBellOn = 1u << 8;     // GPD8: on for the first 250 ticks of a tone
constexpr unsigned int kBellTone = 1u << 13;  // GPD13: the tone, one level a tick
constexpr unsigned int kFirstToneReload = 180;
constexpr unsigned int kSecondToneReload = 227;
constexpr int kFirstToneTicks = 1800;
constexpr int kSecondToneTicks = 2500;
constexpr int kBellOnTicks = 250;

}  // namespace

void itc_bell_start(void) {
    // The first tone's reload, taken by timer 2 at its next reload.
    writel(kFirstToneReload, regs::TCNTB2);
    itcbell_count = 0;
    gpio_set_bits(regs::GPDDAT, kBellOn);
    itcbell_status = 1;
}

// With the board's clocks timer 2 counts every 2.56 us and a tick is
// reload + 1 counts: 463.36 us in the first tone, 583.68 us in the second.
// The tones are thus about 1079 Hz and 857 Hz and a bell lasts about 2.29 s.
void itctimer_interrupt(int, void *, struct pt_regs *) {
    const unsigned int step = readl(regs::TCNTB2);
    itc_abandon_stale_frame(step);

    itc_timer_count = static_cast<unsigned short>(itc_timer_count - step);
    if (itcbell_status == 0) return;

    itcbell_count++;
    if (itcbell_status == 1 && itcbell_count > kFirstToneTicks) {
        // The lower tone: timer 2 takes the longer period at its next reload.
        writel(kSecondToneReload, regs::TCNTB2);
        itcbell_status = 2;
        gpio_set_bits(regs::GPDDAT, kBellOn);
        itcbell_count = 0;
    } else if (itcbell_status == 2 && itcbell_count > kSecondToneTicks) {
        itcbell_status = 0;  // GPD8 is off since tick 251
    } else if (itcbell_count > kBellOnTicks) {
        gpio_clear_bits(regs::GPDDAT, kBellOn);
    }

    // A square wave of one tick per level, also on the tick that ends the bell.
    if (itcbell_bit != 0) {
        gpio_set_bits(regs::GPDDAT, kBellTone);
        itcbell_bit = 0;
    } else {
        gpio_clear_bits(regs::GPDDAT, kBellTone);
        itcbell_bit = 1;
    }
}
