#include "intercom/bell.h"

#include "platform/gpio.h"
#include "platform/kernel.h"
#include "platform/regs.h"

int itcbell_status = 0;
int itcbell_count = 0;

void itc_bell_start(void) {
    // The first tone's reload, taken by timer 2 at its next reload.
    writel(180, regs::TCNTB2);
    itcbell_count = 0;
    gpio_set_bits(regs::GPDDAT, 1u << 8);
    itcbell_status = 1;
}
