// S3C2410 registers at the kernel's fixed I/O mapping, and the one way the
// module touches them: a 32-bit read or write at the mapped address.
#pragma once

#ifdef TZ2_TERMINAL
// On the terminal a register is memory the kernel maps at a fixed virtual
// address: one volatile 32-bit load or store (2.4's __raw_readl/__raw_writel),
// which the compiler may neither merge, drop nor reorder against another.
inline unsigned int readl(unsigned long addr) {
    return *reinterpret_cast<const volatile unsigned int *>(addr);
}
inline void writel(unsigned int value, unsigned long addr) {
    *reinterpret_cast<volatile unsigned int *>(addr) = value;
}
#else
extern "C" {
unsigned int readl(unsigned long addr);
void writel(unsigned int value, unsigned long addr);
}
#endif

namespace regs {

// GPIO block: port n (A = 0 ... H = 7) has CON at 0x10n, DAT at +4, UP at +8.
constexpr unsigned long GPIO_BASE = 0xF6000000UL;
constexpr unsigned long gpcon(unsigned port) { return GPIO_BASE + 0x10UL * port; }
constexpr unsigned long gpdat(unsigned port) { return GPIO_BASE + 0x10UL * port + 4; }
constexpr unsigned long gpup(unsigned port) { return GPIO_BASE + 0x10UL * port + 8; }

enum Port : unsigned { PORT_A = 0, PORT_B, PORT_C, PORT_D, PORT_E, PORT_F, PORT_G, PORT_H };

constexpr unsigned long GPBCON = gpcon(PORT_B);
constexpr unsigned long GPBDAT = gpdat(PORT_B);
constexpr unsigned long GPBUP = gpup(PORT_B);
constexpr unsigned long GPCDAT = gpdat(PORT_C);
constexpr unsigned long GPDDAT = gpdat(PORT_D);
constexpr unsigned long GPEDAT = gpdat(PORT_E);
constexpr unsigned long GPFDAT = gpdat(PORT_F);
constexpr unsigned long GPGDAT = gpdat(PORT_G);
constexpr unsigned long GPHDAT = gpdat(PORT_H);
constexpr unsigned long EXTINT0 = GPIO_BASE + 0x88;
constexpr unsigned long EXTINT1 = GPIO_BASE + 0x8C;
constexpr unsigned long EXTINT2 = GPIO_BASE + 0x90;
constexpr unsigned long EINTMASK = GPIO_BASE + 0xA4;
constexpr unsigned long EINTPEND = GPIO_BASE + 0xA8;  // write 1 to clear

// Interrupt controller.
constexpr unsigned long INTC_BASE = 0xEA000000UL;
constexpr unsigned long SRCPND = INTC_BASE + 0x00;  // write 1 to clear
constexpr unsigned long INTMSK = INTC_BASE + 0x08;
constexpr unsigned long INTPND = INTC_BASE + 0x10;  // write 1 to clear

// PWM timers.
constexpr unsigned long PWM_BASE = 0xF1000000UL;
constexpr unsigned long TCFG0 = PWM_BASE + 0x00;
constexpr unsigned long TCFG1 = PWM_BASE + 0x04;
constexpr unsigned long TCON = PWM_BASE + 0x08;
constexpr unsigned long TCNTB0 = PWM_BASE + 0x0C;
constexpr unsigned long TCMPB0 = PWM_BASE + 0x10;
constexpr unsigned long TCNTO0 = PWM_BASE + 0x14;
constexpr unsigned long TCNTB1 = PWM_BASE + 0x18;
constexpr unsigned long TCMPB1 = PWM_BASE + 0x1C;
constexpr unsigned long TCNTO1 = PWM_BASE + 0x20;
constexpr unsigned long TCNTB2 = PWM_BASE + 0x24;
constexpr unsigned long TCMPB2 = PWM_BASE + 0x28;
constexpr unsigned long TCNTO2 = PWM_BASE + 0x2C;

// TCON: per timer start, manual update, output inverter, auto-reload
// (timer 0 bits 0-3, timer 1 bits 8-11, timer 2 bits 12-15; timers 3 and 4
// above are the kernel's).
constexpr unsigned int TCON_T0_START = 1u << 0;
constexpr unsigned int TCON_T0_UPDATE = 1u << 1;
constexpr unsigned int TCON_T0_INVERT = 1u << 2;
constexpr unsigned int TCON_T0_RELOAD = 1u << 3;
constexpr unsigned int TCON_T1_START = 1u << 8;
constexpr unsigned int TCON_T1_UPDATE = 1u << 9;
constexpr unsigned int TCON_T1_INVERT = 1u << 10;
constexpr unsigned int TCON_T1_RELOAD = 1u << 11;
constexpr unsigned int TCON_T2_START = 1u << 12;
constexpr unsigned int TCON_T2_UPDATE = 1u << 13;
constexpr unsigned int TCON_T2_INVERT = 1u << 14;
constexpr unsigned int TCON_T2_RELOAD = 1u << 15;
// TCFG1: input divider fields of timers 0, 1, 2 (bits 3-0, 7-4, 11-8);
// 2 = 1/8, 3 = 1/16.
constexpr unsigned int TCFG1_T012_FIELDS = 0xFFFu;
constexpr unsigned int TCFG1_T012_DIVIDERS = 0x233u;

// I2C controller.
constexpr unsigned long IIC_BASE = 0xF4000000UL;
constexpr unsigned long IICCON = IIC_BASE + 0x0;
constexpr unsigned long IICSTAT = IIC_BASE + 0x4;
constexpr unsigned long IICADD = IIC_BASE + 0x8;
constexpr unsigned long IICDS = IIC_BASE + 0xC;

// Watchdog.
constexpr unsigned long WDT_BASE = 0xF3000000UL;
constexpr unsigned long WTCON = WDT_BASE + 0x0;
constexpr unsigned long WTDAT = WDT_BASE + 0x4;
constexpr unsigned long WTCNT = WDT_BASE + 0x8;
constexpr unsigned int WTCON_ENABLE = 1u << 5;
constexpr unsigned int WTCON_RESET = 1u << 0;

// Kernel IRQ numbers.
constexpr unsigned IRQ_EINT2 = 2;
constexpr unsigned IRQ_TIMER0 = 10;
constexpr unsigned IRQ_TIMER2 = 12;
constexpr unsigned IRQ_IIC = 27;
constexpr unsigned IRQ_EINT16 = 44;
constexpr unsigned IRQ_EINT17 = 45;
constexpr unsigned IRQ_EINT18 = 46;

}  // namespace regs
