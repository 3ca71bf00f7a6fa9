#include "core/command.h"

#include "platform/hw_gpio.h"
#include "keypad/keypad.h"
#include "intercom/bell.h"
#include "io/iotick.h"
#include "platform/board.h"
#include "platform/regs.h"
#include "tz2/tz2_keypad.h"
#include "wiegand/wiegand_out.h"

namespace {

using namespace regs;

// The switched outputs. Of each letter pair the upper case drives high,
// except "I", "N" (and "V", below), which drive low.
struct PinCommand {
    unsigned char command;
    unsigned char port;
    unsigned char bit;
    unsigned char level;
};

// clang-format off
constexpr PinCommand kPinCommands[] = {
    {TZ2_CMD_GPB0_HIGH, PORT_B, 0, 1},   {TZ2_CMD_GPB0_LOW, PORT_B, 0, 0},
    {TZ2_CMD_GPB1_HIGH, PORT_B, 1, 1},   {TZ2_CMD_GPB1_LOW, PORT_B, 1, 0},
    {TZ2_CMD_GPD9_HIGH, PORT_D, 9, 1},   {TZ2_CMD_GPD9_LOW, PORT_D, 9, 0},
    {TZ2_CMD_GPG4_HIGH, PORT_G, 4, 1},   {TZ2_CMD_GPG4_LOW, PORT_G, 4, 0},
    {TZ2_CMD_GPD11_LOW, PORT_D, 11, 0},  {TZ2_CMD_GPD11_HIGH, PORT_D, 11, 1},
    {TZ2_CMD_GPD14_HIGH, PORT_D, 14, 1}, {TZ2_CMD_GPD14_LOW, PORT_D, 14, 0},
    {TZ2_CMD_GPD15_HIGH, PORT_D, 15, 1}, {TZ2_CMD_GPD15_LOW, PORT_D, 15, 0},
    {TZ2_CMD_GPG12_LOW, PORT_G, 12, 0},  {TZ2_CMD_GPG12_HIGH, PORT_G, 12, 1},
    {TZ2_CMD_GPG0_HIGH, PORT_G, 0, 1},   {TZ2_CMD_GPG0_LOW, PORT_G, 0, 0},
    {TZ2_CMD_GPD10_HIGH, PORT_D, 10, 1}, {TZ2_CMD_GPD10_LOW, PORT_D, 10, 0},
    {TZ2_CMD_GPD12_HIGH, PORT_D, 12, 1}, {TZ2_CMD_GPD12_LOW, PORT_D, 12, 0},
};
// clang-format on

constexpr unsigned int kRfPowerBit = 10;       // GPH10, active low
constexpr unsigned int kWatchdogCount = 4575;  // 3.0 s at the kernel's 1525.9 Hz
constexpr unsigned short kLcdOpen = TZ2_LCD_OPEN;
constexpr unsigned short kLcdClose = TZ2_LCD_CLOSE;

bool is_bit_char(unsigned char c) { return c == TZ2_CMD_BIT_ONE || c == TZ2_CMD_BIT_ZERO; }

// A fetch that fails at `offset`: the bytes before it were executed.
long fault_result(size_t offset) { return offset > 0 ? static_cast<long>(offset) : -EFAULT; }

// Whether every byte of buf[from, to) can be fetched.
bool fetchable(const char *buf, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        unsigned char c;
        if (get_user_u8(&c, buf + i) != 0) return false;
    }
    return true;
}

// Hexadecimal digits, most significant first; bytes that are no digit are
// not refused, they count by the same rule ("G" 16, a blank -16).
unsigned short lcd_value(const unsigned char digits[4]) {
    unsigned int value = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = digits[i];
        const int digit = c > 0x40 ? (c | 0x20) - 87 : c - 48;
        value = (value * 16u + static_cast<unsigned int>(digit)) & 0xFFFFu;
    }
    return static_cast<unsigned short>(value);
}

void lcd_command(unsigned short value) {
    if (value == kLcdOpen)
        a025dl02_open();
    else if (value == kLcdClose)
        a025dl02_close();
    else
        lcd_reg16(value);
}

void arm_watchdog() {
    // Reload first, so the enable never starts an old count.
    writel(kWatchdogCount, WTCNT);
    writel(kWatchdogCount, WTDAT);
    writel(readl(WTCON) | WTCON_ENABLE | WTCON_RESET, WTCON);
    printk("Watchdog timeout in 3 seconds\n");
}

bool run_pin_command(unsigned char c) {
    for (const PinCommand &p : kPinCommands)
        if (p.command == c) {
            gpio_write_pin(p.port, p.bit, p.level);
            return true;
        }
    return false;
}

// The one-byte commands. Sets *update for an indicator or RF change.
void run_command(unsigned char c, bool *update) {
    if (run_pin_command(c)) return;
    switch (c) {
        case TZ2_CMD_BELL:
            itc_bell_start();
            printk("Intercom Call\n");
            break;
        case TZ2_CMD_WATCHDOG:
            arm_watchdog();
            break;
        case TZ2_CMD_INDICATORS_0:
        case TZ2_CMD_INDICATORS_1:
        case TZ2_CMD_INDICATORS_2:
        case TZ2_CMD_INDICATORS_3:
            nLEDStat = static_cast<unsigned char>((c - TZ2_CMD_INDICATORS_0) << 2);
            *update = true;
            break;
        case TZ2_CMD_NQM:
            s_bNQM = 1;
            printk("Switching to NQM mode\n");
            break;
        case TZ2_CMD_WIEGAND_IN_ON:
            printk("Wiegand Input enabled\n");
            g_wiegand_input_enabled = 1;
            break;
        case TZ2_CMD_WIEGAND_IN_OFF:
            printk("Wiegand Input disabled\n");
            g_wiegand_input_enabled = 0;
            break;
        case TZ2_CMD_WIEGAND_OUT_ON:
            printk("Wiegand Output enabled\n");
            wieg_out_route(true);
            break;
        case TZ2_CMD_WIEGAND_OUT_OFF:
            printk("Wiegand Output disabled\n");
            wieg_out_route(false);
            break;
        case TZ2_CMD_USB1_ON:
            usb_pwr(PIN_USB_PWR1, 1);
            break;
        case TZ2_CMD_USB1_OFF:
            usb_pwr(PIN_USB_PWR1, 0);
            break;
        case TZ2_CMD_USB2_ON:
            usb_pwr(PIN_USB_PWR2, 1);
            break;
        case TZ2_CMD_USB2_OFF:
            usb_pwr(PIN_USB_PWR2, 0);
            break;
        case TZ2_CMD_TAMPER_DIFF:
            tamper_mode = 0;
            printk("Tamper diff mode\n");
            break;
        case TZ2_CMD_TAMPER_POLL:
            tamper_mode = 1;
            printk("Tamper poll mode\n");
            break;
        case TZ2_CMD_RF_ON:
            RFON = 1;
            gpio_write_pin(PORT_H, kRfPowerBit, 0);
            *update = true;
            break;
        case TZ2_CMD_RF_OFF:
            RFON = 0;
            gpio_write_pin(PORT_H, kRfPowerBit, 1);
            *update = true;
            break;
        case TZ2_CMD_BRACKET_ON:
            tamper2_enabled = 1;
            printk("Bracket Tamper enabled\n");
            break;
        case TZ2_CMD_BRACKET_OFF:
            tamper2_enabled = 0;
            printk("Bracket Tamper disabled\n");
            break;
        default:
            break;  // not a command
    }
}

// A Wiegand run starting at buf[start] (a bit character, already fetched as
// `first`): up to kWiegOutMax bit characters. The whole run is fetched
// before anything is stored, so a run cut short by a fault queues nothing.
// Returns the offset after the run, or -1 when a byte could not be fetched.
long wiegand_run(const char *buf, size_t start, size_t count, unsigned char first) {
    unsigned char run[kWiegOutMax];
    int n = 0;
    run[n++] = first;
    size_t i = start + 1;
    while (i < count && n < kWiegOutMax) {
        unsigned char c;
        if (get_user_u8(&c, buf + i) != 0) return -1;
        if (!is_bit_char(c)) break;
        run[n++] = c;
        ++i;
    }
    wieg_out_queue(run, n);
    return static_cast<long>(i);
}

}  // namespace

void lcd_reg16(unsigned short value) {
    lcd_waitvsync();
    a025dl02_write(static_cast<unsigned char>(value >> 8),
                   static_cast<unsigned char>(value & 0xFFu));
}

long tzkey_write(struct file *, const char *buf, size_t count, long long *) {
    bool update = false;
    long result = static_cast<long>(count);
    size_t i = 0;
    while (i < count) {
        unsigned char c;
        if (get_user_u8(&c, buf + i) != 0) {
            result = fault_result(i);
            break;
        }
        if (is_bit_char(c)) {
            const long next = wiegand_run(buf, i, count, c);
            if (next < 0) {
                result = fault_result(i);
                break;
            }
            i = static_cast<size_t>(next);
            continue;
        }
        if (c == TZ2_CMD_LCD) {
            // Fewer than four bytes left: they were meant as the digits, so
            // they are consumed and nothing is called; one that cannot be
            // fetched makes the "L" not taken, as with four.
            if (count - i - 1 < 4) {
                if (!fetchable(buf, i + 1, count)) result = fault_result(i);
                break;
            }
            unsigned int word;
            if (get_user_u32(&word, buf + i + 1) != 0) {
                result = fault_result(i);
                break;
            }
            // The four bytes in memory order (the terminal is little-endian).
            const unsigned char digits[4] = {static_cast<unsigned char>(word & 0xFFu),
                                             static_cast<unsigned char>((word >> 8) & 0xFFu),
                                             static_cast<unsigned char>((word >> 16) & 0xFFu),
                                             static_cast<unsigned char>(word >> 24)};
            lcd_command(lcd_value(digits));
            i += 5;
            continue;
        }
        run_command(c, &update);
        ++i;
    }
    // Once per write, however many indicator or RF commands it held.
    if (update) keypad_request_update();
    return result;
}
