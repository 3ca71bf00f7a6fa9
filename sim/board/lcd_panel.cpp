#include "board/lcd_panel.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/kernel.h"
#include "platform/board.h"

namespace sim {

LcdPanel *LcdPanel::instance_ = nullptr;

LcdPanel::LcdPanel(const EventQueue &clock) : clock_(clock) {}

LcdPanel::~LcdPanel() {
    if (instance_ == this) instance_ = nullptr;
}

void LcdPanel::install() {
    if (instance_ != nullptr && instance_ != this) {
        std::fprintf(stderr, "only one LCD panel driver may be installed at a time\n");
        std::abort();
    }
    instance_ = this;
}

LcdPanel &LcdPanel::get() {
    if (instance_ == nullptr) {
        std::fprintf(stderr, "LCD panel driver called with none installed\n");
        std::abort();
    }
    return *instance_;
}

void LcdPanel::called(const char *entry, int first, int second) {
    calls_.push_back({clock_.now(), entry, first, second});
}

}  // namespace sim

namespace {

// Each entry point is a call into the kernel: a preemption point first.
void lcd_entry(const char *entry, int first = 0, int second = 0) {
    sim::Kernel::get().preempt();
    sim::LcdPanel::get().called(entry, first, second);
}

}  // namespace

extern "C" {

void a025dl02_open(void) { lcd_entry("open"); }
void a025dl02_close(void) { lcd_entry("close"); }
void a025dl02_write(unsigned char first, unsigned char second) {
    lcd_entry("write", first, second);
}
void lcd_waitvsync(void) { lcd_entry("waitvsync"); }

}  // extern "C"
