#include "board/board.h"

namespace sim {

Board::Board(EventQueue &clock, S3c2410 &soc)
    : clock_(clock),
      soc_(soc),
      bell_probe_(soc.gpio),
      wiegand_reader_(clock, soc.gpio),
      intercom_line_(clock, soc.gpio),
      line_replay_(clock, soc.gpio) {
    boot();
    name_pin(WiegandReader::kData0, "WIEG_D0");
    name_pin(WiegandReader::kData1, "WIEG_D1");
    name_pin(IntercomLine::kData, "ITC_DATA");
    name_pin(BellProbe::kEnable, "BELL");
    name_pin(BellProbe::kTone, "BELL_TONE");
}

void Board::boot() {
    // What the board kernel set up before any module loads: GPG8 carries the
    // expander's interrupt (EINT16), GPG12 is an output at 1, GPC6 and GPC7
    // hold levels the module must not change.
    RegisterBus &bus = soc_.bus;
    const std::uint32_t gpio = S3c2410::kGpioBase;
    auto set_field = [&](std::uint32_t reg, unsigned shift, unsigned width, std::uint32_t v) {
        std::uint32_t r = bus.read(gpio + reg);
        r = (r & ~(((1u << width) - 1) << shift)) | (v << shift);
        bus.write(gpio + reg, r);
    };
    set_field(0x60, 16, 2, 2);  // GPG8: EINT16
    set_field(0x60, 24, 2, 1);  // GPG12: output
    set_field(0x64, 12, 1, 1);  // GPG12 = 1
    set_field(0x20, 12, 2, 1);  // GPC6: output
    set_field(0x20, 14, 2, 1);  // GPC7: output
    set_field(0x24, 6, 1, 1);   // GPC6 = 1
    set_field(0x24, 7, 1, 0);   // GPC7 = 0
}

std::string Board::name_of(PinId pin) const {
    auto it = names_.find(pin);
    return it == names_.end() ? pin_name(pin) : it->second;
}

}  // namespace sim
