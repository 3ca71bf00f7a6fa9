#include "core/control.h"

#include "io/iotick.h"

int s_wiegand_pulse_width = 124;
int s_wiegand_pulse_period = 31249;

namespace {

// The shortest bit interval Wiegand allows. The I/O tick shares the period,
// and a much shorter one would raise IRQ 10 faster than its handler runs.
constexpr unsigned int kMinPeriodUs = 200;
// The timers' count and compare buffers are 16 bits wide.
constexpr int kMaxCount = 0xFFFF;

int counts_minus_one(unsigned int us) { return static_cast<int>(us * 3125u / 1000u) - 1; }

}  // namespace

int tzkey_open(struct inode *, struct file *) {
    // Restarts the interval of repeated tamper reports.
    tamper_report_time = static_cast<unsigned int>(jiffies);
    return 0;
}

int tzkey_release(struct inode *, struct file *) { return 0; }

int tzkey_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long arg) {
    if (cmd != kWiegandTimingIoctl) return -EINVAL;
    const unsigned int width = static_cast<unsigned int>(arg & 0xFFFFu);
    const unsigned int period = static_cast<unsigned int>((arg >> 16) & 0xFFFFu);
    if (width == 0 || period == 0 || period <= width || period < kMinPeriodUs) return -EINVAL;
    const int w = counts_minus_one(width);
    const int p = counts_minus_one(period);
    if (w > kMaxCount || p > kMaxCount) return -EINVAL;
    // Both at once: a tick between the two stores could pair a new width
    // with an old, shorter period and lose a bit.
    const unsigned long flags = local_irq_save();
    s_wiegand_pulse_width = w;
    s_wiegand_pulse_period = p;
    local_irq_restore(flags);
    return 0;
}
