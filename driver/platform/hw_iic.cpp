#include "platform/hw_iic.h"

#include "platform/regs.h"

// Controller values the module writes. IICCON's clock value 0 with PCLK/512
// gives 97.66 kHz; writing it with the pending flag clear resumes the bus.
namespace {

constexpr unsigned IICCON_RESUME =
    regs::IICCON_ACK_ENABLE | regs::IICCON_CLK_PCLK_512 | regs::IICCON_IRQ_ENABLE;
// The same without acknowledge: the last byte received.
constexpr unsigned IICCON_RESUME_NOACK = regs::IICCON_CLK_PCLK_512 | regs::IICCON_IRQ_ENABLE;
constexpr unsigned IICSTAT_MT_START =
    regs::IICSTAT_MODE_MASTER_TX | regs::IICSTAT_START | regs::IICSTAT_OUTPUT_ENABLE;
constexpr unsigned IICSTAT_MT_STOP =
    regs::IICSTAT_MODE_MASTER_TX | regs::IICSTAT_STOP | regs::IICSTAT_OUTPUT_ENABLE;
constexpr unsigned IICSTAT_MR_START =
    regs::IICSTAT_MODE_MASTER_RX | regs::IICSTAT_START | regs::IICSTAT_OUTPUT_ENABLE;
constexpr unsigned IICSTAT_MR_STOP =
    regs::IICSTAT_MODE_MASTER_RX | regs::IICSTAT_STOP | regs::IICSTAT_OUTPUT_ENABLE;
// Idle between transfers, set at load.
constexpr unsigned IICSTAT_IDLE = regs::IICSTAT_MODE_SLAVE_RX | regs::IICSTAT_OUTPUT_ENABLE;
constexpr unsigned IICADD_OWN = 0x10;  // own slave address
static_assert(IICCON_RESUME == 0xE0 && IICCON_RESUME_NOACK == 0x60);
static_assert(IICSTAT_MT_START == 0xF0 && IICSTAT_MT_STOP == 0xD0 && IICSTAT_MR_START == 0xB0 &&
              IICSTAT_MR_STOP == 0x90 && IICSTAT_IDLE == 0x10);

constexpr unsigned long kLoadDelayUs = 5;   // after each load of IICDS
constexpr unsigned long kStopDelayUs = 50;  // after each STOP

}  // namespace

DECLARE_WAIT_QUEUE_HEAD(iic_wait);

// Whether IRQ 27 was installed, so that the unload frees only what the load
// got (a failed request leaves the transfers at one jiffy per phase).
static int iic_irq_installed = 0;

// Shared by the load and the keypad thread: one log line per change.
static int expander_answering = 1;

void iic_interrupt(int, void *, struct pt_regs *) {
    // The pending flag stays set for wait_iic to see.
    wake_up(&iic_wait);
}

void iic_setup(void) {
    writel(IICCON_RESUME, regs::IICCON);
    writel(IICADD_OWN, regs::IICADD);
    writel(IICSTAT_IDLE, regs::IICSTAT);
    iic_irq_installed =
        request_irq(regs::IRQ_IIC, iic_interrupt, SA_INTERRUPT, "I2C INT", nullptr) == 0;
    enable_irq(regs::IRQ_IIC);
}

void iic_release(void) {
    if (!iic_irq_installed) return;
    disable_irq(regs::IRQ_IIC);
    free_irq(regs::IRQ_IIC, nullptr);
    iic_irq_installed = 0;
}

// The task is on the queue and marked asleep before each test of the flag,
// so a phase that ends between the test and the sleep wakes it. A phase that
// has not ended after the second one-jiffy sleep is given up on, and the
// sequence goes on as if it had.
void wait_iic(void) {
    struct task_struct *self = get_current();
    struct wait_queue_t wait = wait_entry_for(self);
    add_wait_queue(&iic_wait, &wait);
    for (int sleeps = 0;; ++sleeps) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (sleeps == 2 || (readl(regs::IICCON) & regs::IICCON_PENDING) != 0) break;
        schedule_timeout(1);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&iic_wait, &wait);
}

namespace {

// Both transfers begin alike: START sends the address byte; each IICCON
// write with the flag clear then sends the byte loaded into IICDS before it.
void start_with_command(int address, unsigned char command) {
    writel(static_cast<unsigned>(address) & 0xFF, regs::IICDS);
    udelay(kLoadDelayUs);
    writel(IICSTAT_MT_START, regs::IICSTAT);
    wait_iic();
    writel(command, regs::IICDS);
    udelay(kLoadDelayUs);
    writel(IICCON_RESUME, regs::IICCON);
    wait_iic();
}

}  // namespace

void doWrPCA9535(int address, unsigned char command, unsigned char value) {
    start_with_command(address, command);
    writel(value, regs::IICDS);
    udelay(kLoadDelayUs);
    writel(IICCON_RESUME, regs::IICCON);
    wait_iic();
    // STOP is written first and goes out when the flag is cleared.
    writel(IICSTAT_MT_STOP, regs::IICSTAT);
    writel(IICCON_RESUME, regs::IICCON);
    udelay(kStopDelayUs);
}

void doRdPCA9535(int address, unsigned char command, unsigned char *out) {
    start_with_command(address, command);
    // Repeated START in master receive: the controller sends the address
    // with the read bit set although IICDS holds the write address.
    writel(static_cast<unsigned>(address) & 0xFF, regs::IICDS);
    udelay(kLoadDelayUs);
    writel(IICSTAT_MR_START, regs::IICSTAT);
    writel(IICCON_RESUME, regs::IICCON);
    wait_iic();
    // One byte in, not acknowledged: the expander stops sending.
    writel(IICCON_RESUME_NOACK, regs::IICCON);
    wait_iic();
    *out = static_cast<unsigned char>(readl(regs::IICDS) & 0xFF);
    writel(IICSTAT_MR_STOP, regs::IICSTAT);
    writel(IICCON_RESUME, regs::IICCON);
    udelay(kStopDelayUs);
}

static void expander_gave_up(void) {
    if (!expander_answering) return;
    expander_answering = 0;
    printk("Keypad expander not responding\n");
}

void pca9535_answered(void) {
    if (expander_answering) return;
    expander_answering = 1;
    printk("Keypad expander responding\n");
}

// Three consecutive transfers must agree; the window slides one transfer at
// a time, so a disagreeing transfer costs one more, not three.
static int read_agreed(int address, unsigned char command, unsigned char *out) {
    unsigned char first, second, third;
    doRdPCA9535(address, command, &first);
    doRdPCA9535(address, command, &second);
    for (int transfers = 3;; ++transfers) {
        doRdPCA9535(address, command, &third);
        if (first == second && first == third) {
            *out = first;
            return 0;
        }
        if (transfers == kPca9535ReadTransfers) return -EIO;
        first = second;
        second = third;
    }
}

int RdPCA9535(int address, unsigned char command, unsigned char *out) {
    const int result = read_agreed(address, command, out);
    if (result != 0) expander_gave_up();
    return result;
}

// An attempt is one write transfer and one agreed read-back; a read-back
// that gives up is a failed attempt.
int WrPCA9535(int address, unsigned char command, unsigned char value) {
    for (int attempt = 0; attempt < kPca9535WriteAttempts; ++attempt) {
        unsigned char back;
        doWrPCA9535(address, command, value);
        if (read_agreed(address, command, &back) == 0 && back == value) return 0;
    }
    expander_gave_up();
    return -EIO;
}
