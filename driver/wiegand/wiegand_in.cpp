// Wiegand input: every rising edge on Data0 (GPG9, EINT17) is a 0 bit, on
// Data1 (GPG10, EINT18) a 1 bit. The handlers classify each edge's spacing
// on the intercom time base (at tick resolution) and post the bit to the
// tasklet, which collects the frame and publishes it as text.
#include "wiegand/wiegand_in.h"

#include "core/event.h"
#include "platform/hw_gpio.h"
#include "platform/hw_timebase.h"
#include "io/iotick.h"
#include "platform/regs.h"

unsigned short xin_rise_time = 0;
unsigned short win_active = 0;
unsigned short win_pos = 0;
unsigned char win_data[kWinDataSize];
int wdatin = 0;
DECLARE_TASKLET_DISABLED(wieg_in_tasklet, wieg_in_bh, 0);

namespace {

constexpr unsigned short kFrameGap = 15000;  // quiet above this ends a frame
constexpr unsigned short kGlitch = 75;       // spacings below this are glitches
constexpr int kEndOfFrame = -1;
constexpr unsigned int kEintpendData0 = 1u << 17;
constexpr unsigned int kEintpendData1 = 1u << 18;

// Both lines run this, each with its own IRQ, bit value and pending bit.
void xin_edge(unsigned int irq, int bit, unsigned int pending) {
    disable_irq(irq);
    if (g_wiegand_input_enabled != 0) {
        const unsigned short now = timebase_ticks();
        const int r = evalWiegandInputPeriod(static_cast<unsigned short>(xin_rise_time - now));
        if (win_active == 1 && r == 1) {
            // The frame in progress ended before this edge, which is lost.
            wdatin = kEndOfFrame;
            tasklet_schedule(&wieg_in_tasklet);
        } else {
            xin_rise_time = now;
            // A glitch is not recorded, but the next edge is measured from it.
            if (!(win_active != 0 && r == -1)) {
                wdatin = bit;
                tasklet_schedule(&wieg_in_tasklet);
            }
        }
    }
    eint_acknowledge(pending);
    enable_irq(irq);
}

// The frame producer's part, run masked while the text buffer is free.
void publish_frame(int n) {
    wieg_in_str[0] = TZ2_FRAME_START;
    for (int i = 0; i < n; ++i) wieg_in_str[i + 1] = win_data[i] != 0 ? TZ2_BIT_ONE : TZ2_BIT_ZERO;
    wieg_in_pos = 0;
    wieg_in_str[n + 1] = TZ2_FRAME_END;
    wieg_in_len = n + 2;
    report_event(TZ2_EV_FRAME);
}

}  // namespace

int evalWiegandInputPeriod(unsigned int period) {
    const unsigned short p = static_cast<unsigned short>(period);
    if (p > kFrameGap) return 1;
    if (p < kGlitch) return -1;
    return 0;
}

void xin0_interrupt(int, void *, struct pt_regs *) {
    xin_edge(regs::IRQ_EINT17, 0, kEintpendData0);
}
void xin1_interrupt(int, void *, struct pt_regs *) {
    xin_edge(regs::IRQ_EINT18, 1, kEintpendData1);
}

// Run by the I/O tick while Wiegand input is enabled: a frame whose last
// edge is long enough ago has ended.
void wieg_in_tick_check(void) {
    if (win_active != 0 && evalWiegandInputPeriod(static_cast<unsigned short>(
                               xin_rise_time - timebase_ticks())) == 1) {
        wdatin = kEndOfFrame;
        tasklet_schedule(&wieg_in_tasklet);
    }
}

void wieg_in_bh(unsigned long) {
    const unsigned long flags = local_irq_save();
    if (win_active == 0) {
        win_active = 1;
        win_pos = 0;
    }
    if (wdatin >= 0) {
        if (win_pos >= kWinDataSize) {
            wdatin = kEndOfFrame;  // a 257th bit ends the frame and is lost
        } else {
            win_data[win_pos] = static_cast<unsigned char>(wdatin);
            win_pos++;
        }
    }
    if (wdatin < 0) {
        if (wieg_in_len != 0)
            printk("Previous string not read. New data will be discarded\n");
        else
            publish_frame(win_pos);
        win_active = 0;
        win_pos = 0;
    }
    local_irq_restore(flags);
}
