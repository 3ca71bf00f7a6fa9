#include "reader.h"

#include <csignal>

namespace sim {

Reader::Reader(Terminal &t, Process &process, int fd, std::size_t count)
    : t_(t), p_(process), fd_(fd), count_(count) {}

std::optional<Reader::Read> Reader::next(Time deadline) {
    if (!call_) call_ = p_.start_read(fd_, count_);
    if (!t_.run_until([this] { return call_->done; }, deadline - t_.now())) return std::nullopt;
    Read r{t_.now(), call_->result, std::move(call_->data)};
    call_.reset();
    return r;
}

void Reader::run_until(Time deadline, const std::function<void(const Read &)> &each) {
    while (auto r = next(deadline)) {
        each(*r);
        if (t_.now() >= deadline) return;
    }
}

std::optional<Reader::Read> Reader::interrupt(Time grace) {
    if (!in_flight()) {
        call_.reset();
        return std::nullopt;
    }
    p_.signal(SIGINT);
    return next(t_.now() + grace);
}

}  // namespace sim
