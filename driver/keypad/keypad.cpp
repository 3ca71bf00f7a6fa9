#include "keypad/keypad.h"

#include "core/event.h"
#include "hw/gpio.h"
#include "hw/iic.h"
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
// After a pass that gave up on the expander: it may have left it half set up
// (one row driven, the others inputs), so that a press in another row changes
// nothing /INT would tell; only a pass can re-arm it. Short enough that a
// press as it comes back is read within two passes.
constexpr long kRetryTimeout = 2;
constexpr unsigned kEint16Pending = 1u << 16;

// Set by every waker before its wake. A wake that comes while the thread is
// in a pass finds it awake, and would otherwise be lost: the pass may have
// read the rows before the key went down, and its re-arm releases /INT.
int key_wake_pending = 0;
// The wait before the next pass: kPassTimeout, or kRetryTimeout after a pass
// that gave up.
long key_pass_timeout = kPassTimeout;

// The last scan of the pass before, for the pass that follows it at once:
// a press shorter than two passes, made while one ran (the pass a release
// started), can fall between this pass's scans and the next one's, seen by
// the second scan of one and the first of the other. Those two scans are
// consecutive, as close as a pass's own two, so their agreement counts.
bool carried_valid = false;
int carried_row = kKeyNoRow;
unsigned char carried_col = 0xFF;

void wake_key_thread(void) {
    key_wake_pending = 1;
    wake_up(&keypad_thread_wait);
}

// Until a wake, the exit request or the timeout, whichever comes first; at
// once if one came during the pass before. Uninterruptible, as the unload's
// signal is no reason to wake: its exit request is.
void wait_for_pass(void) {
    struct task_struct *self = get_current();
    struct wait_queue_t wait = wait_entry_for(self);
    long left = key_pass_timeout;
    // Only a pass that follows its predecessor at once may use its last scan.
    carried_valid = carried_valid && key_wake_pending != 0;
    add_wait_queue(&keypad_thread_wait, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (key_wake_pending != 0 || key_thread_exit_req != 0 || left == 0) break;
        left = schedule_timeout(left);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&keypad_thread_wait, &wait);
    // The coming pass answers every wake given so far; one given during it
    // sets the flag again.
    key_wake_pending = 0;
}

int wr(unsigned char command, unsigned char value) {
    return WrPCA9535(kPca9535Address, command, value);
}
int rd(unsigned char command, unsigned char *out) {
    return RdPCA9535(kPca9535Address, command, out);
}

// Between passes: rows driven 0 and columns inputs, so a press or release
// changes port 1 and asserts /INT; the read of port 1 releases it and gives
// the columns with every row driven. *out0 receives the port 0 value written.
int rearm(unsigned char *out0, unsigned char *idle_cols) {
    if (wr(PCA9535_CONFIG1, kAllInputs) != 0) return -EIO;
    if (wr(PCA9535_POLARITY1, kNoInversion) != 0) return -EIO;
    if (wr(PCA9535_POLARITY0, kNoInversion) != 0) return -EIO;
    if (wr(PCA9535_CONFIG0, kAllOutputs) != 0) return -EIO;
    *out0 = keypad_idle_output();
    if (wr(PCA9535_OUTPUT0, *out0) != 0) return -EIO;
    return rd(PCA9535_INPUT1, idle_cols);
}

// Whether the keys changed during the pass after its scans looked: the
// re-arm's read releases /INT, so nothing else would bring such a change
// before the timeout pass (the line may be masked through the whole pass).
// With every row driven the columns of the key found stay low, and with none
// found every column reads high, unless a key went down or up since.
bool changed_unseen(bool agreed, int row, unsigned char col, unsigned char idle_cols) {
    if (agreed && row != kKeyNoRow) return (idle_cols & ~col & kNoColumn) != 0;
    return idle_cols != kNoColumn;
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
    const bool agreed = scanned && row_a == row_b && col_a == col_b;
    // A key this pass's first scan shares with the pass before's last one;
    // this pass's second scan no longer saw it, so another pass settles it.
    const bool carried = scanned && !agreed && carried_valid && row_a != kKeyNoRow &&
                         row_a == carried_row && col_a == carried_col;
    carried_valid = scanned;
    carried_row = row_b;
    carried_col = col_b;

    if ((agreed || carried) && row_a != kKeyNoRow) {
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
    unsigned char out0, idle_cols;
    key_pass_timeout = kRetryTimeout;
    if (rearm(&out0, &idle_cols) == 0) {
        if (scanned) key_pass_timeout = kPassTimeout;
        pca9535_answered();
        // What the re-arm wrote and read answers every wake given so far,
        // the pass's own: its scans and re-arm change port 1 and assert
        // /INT, and were those wakes kept, a held key would bring pass after
        // pass. What it did not see needs another pass at once: a change of
        // the keys, or of the outputs after it wrote them. A key change from
        // here on holds /INT low, so the line asserts again once unmasked.
        key_wake_pending = carried || changed_unseen(agreed, row_a, col_a, idle_cols) ||
                           out0 != keypad_idle_output();
    }
    eint_acknowledge(kEint16Pending);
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
        wait_for_pass();
        key_bh();
    } while (key_thread_exit_req == 0);
    complete_and_exit(&key_thread_exit, 0);
}

void keypad_interrupt(int, void *, struct pt_regs *) {
    // No expander access here: every transfer sleeps.
    disable_irq(regs::IRQ_EINT16);
    wake_key_thread();
}

void keypad_request_update(void) {
    disable_irq(regs::IRQ_EINT16);
    wake_key_thread();
}
