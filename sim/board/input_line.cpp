#include "board/input_line.h"

namespace sim {

InputLine::InputLine(EventQueue &events, Gpio &gpio, PinId pin, std::string name, int level)
    : events_(events), gpio_(gpio), pin_(pin), name_(std::move(name)), steady_(level ? 1 : 0) {
    apply();
}

void InputLine::apply() {
    if (!driving_) return;
    gpio_.drive(pin_, glitch_ ? *glitch_ : steady_);
}

void InputLine::set_level(int level) {
    steady_ = level ? 1 : 0;
    driving_ = true;
    apply();
}

void InputLine::set_level_at(Time at, int level) {
    events_.schedule_at(at, [this, level] { set_level(level); });
}

void InputLine::glitch(Time at, Time width, int level) {
    events_.schedule_at(at, [this, level] {
        glitch_ = level ? 1 : 0;
        apply();
    });
    events_.schedule_at(at + width, [this] {
        glitch_.reset();
        apply();
    });
}

void InputLine::release() {
    driving_ = false;
    gpio_.drive(pin_, std::nullopt);
}

}  // namespace sim
