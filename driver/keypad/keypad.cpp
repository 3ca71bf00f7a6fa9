#include "keypad/keypad.h"

#include "core/event.h"
#include "platform/iic.h"
#include "platform/regs.h"

// Expander wiring. Port 0:
//   bit 0    RF module power (RFON)           always an output
//   bit 1    unused, driven 0                 always an output
//   bits 2-3 indicators (nLEDStat)            always outputs
//   bit 4    unused, driven 1 between passes  input during a scan
//   bits 5-7 rows 2, 1, 0                     driven 0 between passes; during a
//                                             scan only the scanned row is
// Port 1: the eight columns, always inputs; a pressed key pulls its column to
// 0 while its row is driven 0.

unsigned char nLEDStat = 0;
unsigned char RFON = 1;
const unsigned char keymap[24] = TZ2_KEYMAP;
unsigned char prevKey = 0;
unsigned long key_pressed_time = 0;
DECLARE_WAIT_QUEUE_HEAD(keypad_thread_wait);
int key_thread_exit_req = 0;
struct completion key_thread_exit;
int key_thread_pid = 0;

namespace {

// Configuration 0 and output 0 (before the RF and indicator bits) of each
// row's scan: the row's bit 0 (an output driven 0), the other rows and bit 4
// inputs, bits 0-3 outputs.
constexpr unsigned char kRowValue[3] = {0x70, 0xB0, 0xD0};
constexpr unsigned char kAllOutputs = 0x00;
constexpr unsigned char kAllInputs = 0xFF;
constexpr unsigned char kNoInversion = 0x00;
constexpr unsigned char kNoColumn = 0xFF;
constexpr unsigned long kRepeatJiffies = 200;  // a repeat needs more than this
constexpr long kPassTimeout = 100;             // jiffies without a wake
constexpr unsigned kEint16Pending = 1u << 16;

int wr(unsigned char command, unsigned char value) {
    return WrPCA9535(kPca9535Address, command, value);
}
int rd(unsigned char command, unsigned char *out) {
    return RdPCA9535(kPca9535Address, command, out);
}

// Between passes: rows driven 0 and columns inputs, so a press or release
// changes port 1 and asserts /INT; the read of port 1 releases it.
int rearm(void) {
    unsigned char discard;
    if (wr(PCA9535_CONFIG1, kAllInputs) != 0) return -EIO;
    if (wr(PCA9535_POLARITY1, kNoInversion) != 0) return -EIO;
    if (wr(PCA9535_POLARITY0, kNoInversion) != 0) return -EIO;
    if (wr(PCA9535_CONFIG0, kAllOutputs) != 0) return -EIO;
    if (wr(PCA9535_OUTPUT0, keypad_idle_output()) != 0) return -EIO;
    return rd(PCA9535_INPUT1, &discard);
}

}  // namespace

int scan_key(unsigned char *col) {
    if (wr(PCA9535_CONFIG1, kAllInputs) != 0) return -EIO;
    if (wr(PCA9535_POLARITY1, kNoInversion) != 0) return -EIO;
    if (wr(PCA9535_POLARITY0, kNoInversion) != 0) return -EIO;
    // Row 0 first: the first row that shows a key ends the scan.
    for (int row = 0; row < 3; ++row) {
        if (wr(PCA9535_CONFIG0, kRowValue[row]) != 0) return -EIO;
        if (wr(PCA9535_OUTPUT0, static_cast<unsigned char>(nLEDStat | kRowValue[row] | RFON)) != 0)
            return -EIO;
        if (rd(PCA9535_INPUT1, col) != 0) return -EIO;
        if (*col != kNoColumn) return row;
    }
    return kKeyNoRow;
}

void key_bh(void) {
    unsigned char col_a = kNoColumn, col_b = kNoColumn;
    unsigned char key = 0;
    // A pass stops at its first failed expander access; it then counts as a
    // pass with no key, like one whose two scans disagree.
    const int row_a = scan_key(&col_a);
    const int row_b = row_a < 0 ? row_a : scan_key(&col_b);
    const bool scanned = row_a >= 0 && row_b >= 0;
    if (scanned) pca9535_answered();  // logged before the key it found

    if (scanned && row_a == row_b && col_a == col_b && row_a != kKeyNoRow) {
        // Every low column hits; the last, the lowest bit, decides, even where
        // its entry is 0.
        for (int i = 0; i < 8; ++i)
            if ((col_a & (0x80u >> i)) == 0) key = keymap[row_a * 8 + i];
    }

    if (key == 0) {
        theKey = 0;
    } else if (key != prevKey) {
        key_pressed_time = jiffies;
        report_event(key);
    } else if ((key == 'K' || key == 'c') && jiffies - key_pressed_time > kRepeatJiffies) {
        key_pressed_time = jiffies;
        report_event(key == 'K' ? TZ2_EV_K_REPEAT : TZ2_EV_C_REPEAT);
    }
    prevKey = key;

    // The re-arm is tried once, even after a failed scan: the expander may be
    // back. Its first failure ends it.
    if (rearm() == 0) pca9535_answered();
    writel(kEint16Pending, regs::EINTPEND);
    (void)readl(regs::EINTPEND);
    // Unmasked after every pass, also when nothing masked it (a timeout pass,
    // the unload's wake). Line masking here sets a state and is not counted;
    // on a kernel that counted nested disable_irq calls this would drive the
    // depth below zero, and a port there would keep a flag set by whoever
    // masked (keypad_interrupt, keypad_request_update) and unmask only when
    // it is set.
    enable_irq(regs::IRQ_EINT16);
}

int key_thread(void *) {
    struct task_struct *self = get_current();
    daemonize();
    reparent_to_init();
    local_irq_disable();
    self->blocked.sig[0] = 0;
    self->blocked.sig[1] = 0;
    recalc_sigpending(self);
    local_irq_enable();
    strncpy(self->comm, "Tarvolinex Key", sizeof self->comm - 1);
    self->comm[sizeof self->comm - 1] = 0;

    // A pass after every wake and every timeout; the unload's wake is
    // followed by one last pass.
    do {
        sleep_on_timeout(&keypad_thread_wait, kPassTimeout);
        key_bh();
    } while (key_thread_exit_req == 0);
    complete_and_exit(&key_thread_exit, 0);
}

void keypad_interrupt(int, void *, struct pt_regs *) {
    // No expander access here: every transfer sleeps.
    disable_irq(regs::IRQ_EINT16);
    __wake_up(&keypad_thread_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

void keypad_request_update(void) {
    disable_irq(regs::IRQ_EINT16);
    __wake_up(&keypad_thread_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}
