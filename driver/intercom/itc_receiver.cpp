// The intercom's caller-ID receiver. Each level of GPF2 is timed against the
// time base at count resolution; a frame is a start edge, 12 high pulses
// (short for 1, long for 0; the first pulse in bit 1 of _id) and the leading
// edge of a 13th. An ID counts once the same frame has come seven times in
// a row; ID 1 is reported as a call.
#include "intercom/itc_receiver.h"

#include "core/event.h"
#include "platform/hw_gpio.h"
#include "platform/hw_timebase.h"
#include "intercom/bell.h"
#include "platform/regs.h"

unsigned short itc_transition_time = 0;
unsigned short time_data_fall = 0;
int itc_data_incoming = 0;
int itc_databit = 0;
int _id = 0;
int prev_id = 0;
int nid = 0;
int id = 0;
DECLARE_TASKLET_DISABLED(itc_tasklet, itc_bh, 0);

namespace {

constexpr unsigned int kSrcEint2 = 1u << 2;  // SRCPND and INTPND bit of EINT2

// Time-base counts; each bound belongs to the class below it.
constexpr unsigned short kIgnoreMax = 50;
constexpr unsigned short kOneMax = 180;
constexpr unsigned short kZeroMax = 1500;
constexpr int kPositions = 13;        // 12 bits, then the lead of the next pulse
constexpr int kRepeatsToConfirm = 5;  // nid beyond this: seven equal frames in a row
// A frame whose next interval would measure more than this was cut off (see
// below). The margin is over two ticks of the longer tone (227 counts).
constexpr unsigned short kStaleQuiet = 0xFFFF - 512;

void start_frame() {
    itc_data_incoming = 1;
    itc_databit = 0;
    _id = 0;
}

void complete_frame() {
    itc_data_incoming = 0;
    itc_databit = 0;
    if (_id == prev_id)
        nid++;
    else
        nid = 0;
    if (nid > kRepeatsToConfirm) {
        nid = 0;
        id = _id >> 1;
        tasklet_schedule(&itc_tasklet);
    }
    prev_id = _id;
    _id = 0;
}

}  // namespace

void itc_data_interrupt(int, void *, struct pt_regs *) {
    disable_irq(regs::IRQ_EINT2);
    const unsigned short now = timebase_counts();
    const unsigned short d = static_cast<unsigned short>(time_data_fall - now);
    itc_transition_time = now;

    if (mread_gpio(PIN_ITC_DATA) == 0) {
        // A high level has just ended: its length is d.
        if (itc_data_incoming == 0) {
            // Frames that follow one another measure the first position
            // from the lead of the 13th pulse. After a longer high level
            // (a rest, or a frame abandoned as cut off) that reference is
            // stale and its interval may have wrapped: start as a restart.
            if (d > kZeroMax) time_data_fall = now;
            start_frame();
        } else if (d <= kIgnoreMax) {
            // too short to be a pulse
        } else if (d <= kOneMax) {
            _id |= 1 << itc_databit;
        } else if (d <= kZeroMax) {
            // a 0 bit: the bit stays clear
        } else {
            time_data_fall = now;
            start_frame();
        }
    } else {
        // A pulse begins: d is the last high and low level together.
        if (itc_data_incoming != 0 && d > kIgnoreMax) {
            if (++itc_databit == kPositions) complete_frame();
        }
        time_data_fall = now;
    }

    // Edges latched while this ran are dropped with the pending bits.
    writel(kSrcEint2, regs::SRCPND);
    writel(kSrcEint2, regs::INTPND);
    enable_irq(regs::IRQ_EINT2);
}

void itc_bh(unsigned long) {
    if (id == 1) report_event(TZ2_EV_INTERCOM);
}

// A frame cut off by a quiet line would otherwise take the first pulses of
// the next call as its missing positions and could confirm a rotated ID.
// The alphabet bounds only the high levels, so a caller's low levels may
// last long: a frame is abandoned only when the next edge's interval, which
// is measured from time_data_fall, is about to pass what the 16-bit time
// base can measure (65535 counts, about 168 ms). The tick looks ahead to
// where its step leaves the time base, so no edge before the next tick can
// measure more; the margin makes sure a tick meets the frame before the
// interval wraps.
void itc_abandon_stale_frame(unsigned int counts) {
    if (itc_databit == 0) return;
    const unsigned short next = static_cast<unsigned short>(itc_timer_count - counts);
    if (static_cast<unsigned short>(time_data_fall - next) <= kStaleQuiet) return;
    itc_databit = 0;
    itc_data_incoming = 0;
    _id = 0;
    printk("itc_databit cleared\r\n");
}
