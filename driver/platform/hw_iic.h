// The I2C master (the S3C2410 IIC controller, driven one byte phase at a time
// from process context) and the PCA9535 expander access on top of it.
//
// Every transfer sleeps, so only process context may call these: the load
// before the keypad thread starts, the keypad thread, the unload after it.
#pragma once

#include "platform/kernel.h"

// The expander's address byte: 7-bit address 0x20, direction bit 0. The same
// byte is loaded for both phases of a read; the controller sets the read bit.
constexpr int kPca9535Address = 0x40;

// PCA9535 command bytes (register numbers) the module uses.
enum : unsigned char {
    PCA9535_INPUT1 = 1,
    PCA9535_OUTPUT0 = 2,
    PCA9535_POLARITY0 = 4,
    PCA9535_POLARITY1 = 5,
    PCA9535_CONFIG0 = 6,
    PCA9535_CONFIG1 = 7,
};

// Bounds of the repeated accesses: a read gives up after this many transfers
// without three consecutive equal bytes, a write after this many attempts.
constexpr int kPca9535ReadTransfers = 16;
constexpr int kPca9535WriteAttempts = 4;

extern struct wait_queue_head_t iic_wait;

// Controller set-up at load (IICCON, IICADD, IICSTAT, IRQ 27) and its undoing
// at unload, after the last transfer.
void iic_setup(void);
void iic_release(void);

void iic_interrupt(int irq, void *dev_id, struct pt_regs *regs);
void wait_iic(void);

// One transfer each; neither looks at the acknowledge.
void doWrPCA9535(int address, unsigned char command, unsigned char value);
void doRdPCA9535(int address, unsigned char command, unsigned char *out);

// The agreed read and the verified write: 0, or -EIO when the expander gave
// no agreed or verified answer within the bounds (nothing is stored then).
int RdPCA9535(int address, unsigned char command, unsigned char *out);
int WrPCA9535(int address, unsigned char command, unsigned char value);

// "Keypad expander not responding" is logged by the access that gives up;
// a caller whose whole sequence of accesses succeeded reports it here, which
// logs "Keypad expander responding" once if the expander had stopped
// answering. A single access is no proof: a missing expander reads 0xFF, so
// a write of 0xFF verifies even then.
void pca9535_answered(void);
