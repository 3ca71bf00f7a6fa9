#include "keypad/keypad.h"

#include "core/event.h"
#include "platform/hw_gpio.h"
#include "platform/hw_iic.h"
#include "platform/hw_timebase.h"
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
// A pass scans until two scans in a row agree, at most this many times.
constexpr int kMaxScans = 4;
constexpr unsigned long kRepeatJiffies = 200;  // a repeat needs more than this
constexpr long kPassTimeout = 100;             // jiffies without a wake
// After a pass that gave up on the expander: it may have left it half set up
// (one row driven, the others inputs), so that a press in another row changes
// nothing /INT would tell; only a pass can re-arm it. Short enough that a
// press as it comes back is read within two passes. After this many passes
// in a row that gave up (about a second), the expander counts as gone and is
// tried at the ordinary timeout: one pass a second instead of some thirty.
constexpr long kRetryTimeout = 2;
constexpr int kFastRetries = 30;
// While a key is down, a second key in one of its columns changes nothing
// /INT would tell (with every row driven the column is low already), nor does
// the first key's release then. So for 300 ms after a new key, the keys are
// looked at again a jiffy after each pass; the 1 s timeout passes keep their
// times, and with them the repeat's.
constexpr long kHeldPoll = 1;
constexpr unsigned long kHeldPollWindow = 30;
// A key's release counts once a read of the columns with every row driven
// showed them all open and then nothing changed (no /INT) this long, more
// than one jiffy: a contact that chatters changes well within it, and a key
// that is back before it is the same press.
constexpr long kReleaseQuiet = 2;
// Woken within it, the release counts still if the time base shows this
// long (11 ms, in 2.56 us counts) from that read to the first /INT: a key
// pressed again then is a new press without waiting for the jiffies.
constexpr unsigned short kReleaseQuietCounts = 4297;
constexpr unsigned kEint16Pending = 1u << 16;

// Set by every waker before its wake. A wake that comes while the thread is
// in a pass finds it awake, and would otherwise be lost: the pass may have
// read the rows before the key went down, and its re-arm releases /INT.
int key_wake_pending = 0;
// When the next pass is due without a wake: set at the start of the wait
// after each pass, key_next_wait ahead (kPassTimeout, or kRetryTimeout after
// a pass that gave up), except after a held key's poll, which keeps it.
unsigned long key_pass_due = 0;
long key_next_wait = kPassTimeout;
bool key_keep_due = false;
// The next wait is a poll: kHeldPoll, or to key_pass_due if that is sooner.
bool key_poll_next = false;
// The last armed read showed every column open while prevKey is down; the
// wait that follows confirms the release (then prevKey becomes 0) if nothing
// changes for kReleaseQuiet. key_pass_owed: a pass follows a confirmed
// release at once (it answers the wake the release gave).
bool key_release_check = false;
bool key_pass_owed = false;
// The last pass left the expander armed, with key_armed_out0 in port 0.
bool key_armed = false;
unsigned char key_armed_out0 = 0;
// Time base at the read that started the quiet time, and at the first /INT
// after key_int_watch was set (just before that read, while prevKey is down;
// the time base is read only then).
unsigned short key_open_counts = 0;
unsigned short key_int_counts = 0;
volatile int key_int_watch = 0;
unsigned long key_found_time = 0;  // jiffies of the last new key
int key_failed_passes = 0;
// A pass failed while prevKey was down: a release since was not seen, nor its
// quiet time kept. The first pass whose scans agree on no key counts as it,
// or the same key pressed again after the outage would pass for the old one.
bool key_out_of_sight = false;

// What the last pass that re-armed saw: the scans' result and the armed
// read, so that a pass seeing the same again is no news.
struct PassView {
    bool valid;
    int row;
    unsigned char col;
    unsigned char idle;
};
PassView last_view = {false, kKeyNoRow, kNoColumn, kNoColumn};

void wake_key_thread(void) {
    key_wake_pending = 1;
    wake_up(&keypad_thread_wait);
}

// Until a wake, the exit request or `timeout` jiffies, whichever comes
// first; at once if one came during the pass before. Uninterruptible, as the
// unload's signal is no reason to wake: its exit request is. True when woken.
bool wait_for_pass(long timeout) {
    struct task_struct *self = get_current();
    struct wait_queue_t wait = wait_entry_for(self);
    long left = timeout > 0 ? timeout : 0;
    bool woken;
    add_wait_queue(&keypad_thread_wait, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        woken = key_wake_pending != 0 || key_thread_exit_req != 0;
        if (woken || left == 0) break;
        left = schedule_timeout(left);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&keypad_thread_wait, &wait);
    // The coming pass answers every wake given so far; one given during it
    // sets the flag again.
    key_wake_pending = 0;
    return woken;
}

long until_due(void) { return static_cast<long>(key_pass_due - jiffies); }

int wr(unsigned char command, unsigned char value) {
    return WrPCA9535(kPca9535Address, command, value);
}
int rd(unsigned char command, unsigned char *out) {
    return RdPCA9535(kPca9535Address, command, out);
}

// A wake while prevKey is down may be its release. Rather than a pass (some
// 47 ms with no key down) before the quiet time can start, one read of the
// columns, still armed, tells: all open starts the quiet time at once, so a
// key released and pressed again soon after is two presses. The read
// releases /INT as the re-arm's does, and the line is unmasked for the quiet
// time. Anything else (a key down, new outputs to write, the unload, an
// expander that failed) wants the pass at once.
bool release_read_open(void) {
    if (prevKey == 0 || !key_armed || key_thread_exit_req != 0 ||
        key_armed_out0 != keypad_idle_output())
        return false;
    unsigned char cols;
    key_int_watch = 1;
    if (rd(PCA9535_INPUT1, &cols) != 0 || cols != kNoColumn) {
        key_int_watch = 0;
        return false;
    }
    key_open_counts = timebase_counts();
    eint_acknowledge(kEint16Pending);
    enable_irq(regs::IRQ_EINT16);
    return true;
}

// Whether the keys stayed unchanged for kReleaseQuietCounts since the read
// that found them open. An /INT taken between setting key_int_watch and that
// read comes before it: a spacing past half the time base's range.
bool quiet_since_open(void) {
    const unsigned short end = key_int_watch == 0 ? key_int_counts : timebase_counts();
    const unsigned short spacing = static_cast<unsigned short>(key_open_counts - end);
    return spacing >= kReleaseQuietCounts && spacing < 0x8000u;
}

// The wait before the next pass, and what it means when it runs out.
void wait_between_passes(void) {
    if (!key_keep_due) key_pass_due = jiffies + static_cast<unsigned long>(key_next_wait);
    key_keep_due = false;
    for (;;) {
        if (key_release_check) {
            key_release_check = false;
            const bool woken = wait_for_pass(kReleaseQuiet);
            if (!woken || quiet_since_open()) {
                prevKey = 0;  // released: the same key again is a new press
                key_int_watch = 0;
                if (woken || key_pass_owed) return;
                continue;
            }
        } else if (key_poll_next) {
            const long poll = until_due() < kHeldPoll ? until_due() : kHeldPoll;
            const bool woken = wait_for_pass(poll);
            key_keep_due = !woken && until_due() > 0;
            if (!woken) return;
        } else if (!wait_for_pass(until_due())) {
            return;
        }
        // Woken: the keys or the outputs changed.
        if (!release_read_open()) return;
        key_release_check = true;
        key_pass_owed = true;
    }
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
// With every row driven the armed read shows the columns of the row the
// scans stopped at (all high with no key), and those of any later row:
// beyond that, a key went down or up since, unless the pass before found the
// same row and columns and the same armed read (keys held in a later row).
bool changed_unseen(bool agreed, int row, unsigned char col, unsigned char idle_cols) {
    if (!agreed || row == kKeyNoRow) return idle_cols != kNoColumn;
    if (idle_cols == col) return false;
    return !(last_view.valid && last_view.row == row && last_view.col == col &&
             last_view.idle == idle_cols);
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
    // pass with no key, like one whose scans disagree.
    int row_a = scan_key(&col_a);
    int row_b = row_a < 0 ? row_a : scan_key(&col_b);
    bool agreed = row_a >= 0 && row_b >= 0 && row_a == row_b && col_a == col_b;
    // Keys that went down or up between two scans: scanning on, at once,
    // until two in a row agree settles them sooner than another pass would.
    for (int scans = 2; row_b >= 0 && !agreed && scans < kMaxScans; ++scans) {
        row_a = row_b;
        col_a = col_b;
        row_b = scan_key(&col_b);
        agreed = row_b >= 0 && row_a == row_b && col_a == col_b;
    }
    const bool scanned = row_a >= 0 && row_b >= 0;
    if (scanned) pca9535_answered();  // logged before the key it found

    if (agreed && row_a != kKeyNoRow) {
        // Every low column hits; the last, the lowest bit, decides, even where
        // its entry is 0.
        for (int i = 0; i < 8; ++i)
            if ((col_a & (0x80u >> i)) == 0) key = keymap[row_a * 8 + i];
    }

    if (key == 0) {
        theKey = 0;
        // prevKey stays until its release is confirmed (a chattering contact
        // or a disagreeing pass is not a release).
        if (key_out_of_sight && agreed) prevKey = 0;
    } else if (key != prevKey) {
        key_pressed_time = jiffies;
        key_found_time = jiffies;
        report_event(key);
    } else if ((key == 'K' || key == 'c') && jiffies - key_pressed_time > kRepeatJiffies) {
        key_pressed_time = jiffies;
        report_event(key == 'K' ? TZ2_EV_K_REPEAT : TZ2_EV_C_REPEAT);
    }
    if (key != 0) prevKey = key;

    // The re-arm is tried once, even after a failed scan: the expander may be
    // back. Its first failure ends it.
    unsigned char out0 = 0, idle_cols = kNoColumn;
    key_int_watch = prevKey != 0;
    const bool rearmed = rearm(&out0, &idle_cols) == 0;
    key_release_check = false;
    key_pass_owed = false;
    if (rearmed) {
        pca9535_answered();
        // What the re-arm wrote and read answers every wake given so far,
        // the pass's own: its scans and re-arm change port 1 and assert
        // /INT, and were those wakes kept, a held key would bring pass after
        // pass. What it did not see needs another pass at once: a change of
        // the keys, or of the outputs after it wrote them. A key change from
        // here on holds /INT low, so the line asserts again once unmasked.
        // Every column open with prevKey down (also just after scans that
        // found it, or after scans the expander failed: the re-arm's read
        // alone tells, and a key released during an outage must not pass
        // for the same press when it comes back down) starts its release's
        // quiet time; the pass the change wants waits for that.
        const bool unseen = scanned && changed_unseen(agreed, row_a, col_a, idle_cols);
        key_release_check = prevKey != 0 && idle_cols == kNoColumn;
        if (key_release_check) key_open_counts = timebase_counts();
        key_pass_owed = key_release_check && unseen;
        key_wake_pending = (unseen && !key_release_check) || out0 != keypad_idle_output();
        last_view = {scanned && agreed, row_a, col_a, idle_cols};
    } else {
        last_view.valid = false;
    }
    if (!key_release_check) key_int_watch = 0;
    key_armed = rearmed;
    key_armed_out0 = out0;
    key_failed_passes = scanned && rearmed ? 0 : key_failed_passes + 1;
    if (prevKey == 0 || (scanned && rearmed && key != 0))
        key_out_of_sight = false;
    else if (key_failed_passes != 0)
        key_out_of_sight = true;
    const bool retry = key_failed_passes != 0 && key_failed_passes <= kFastRetries;
    key_next_wait = retry ? kRetryTimeout : kPassTimeout;
    if (key_failed_passes != 0) key_keep_due = false;
    key_poll_next =
        key != 0 && rearmed && idle_cols != kNoColumn && jiffies - key_found_time < kHeldPollWindow;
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
        wait_between_passes();
        key_bh();
    } while (key_thread_exit_req == 0);
    complete_and_exit(&key_thread_exit, 0);
}

void keypad_interrupt(int, void *, struct pt_regs *) {
    // No expander access here: every transfer sleeps.
    if (key_int_watch != 0) {
        key_int_counts = timebase_counts();
        key_int_watch = 0;
    }
    disable_irq(regs::IRQ_EINT16);
    wake_key_thread();
}

void keypad_request_update(void) {
    disable_irq(regs::IRQ_EINT16);
    wake_key_thread();
}
