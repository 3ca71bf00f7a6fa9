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
        if (p_.gone()) {
            // A board reset ended the process: its reads fail at once, and
            // time still runs to the deadline.
            t_.run_until({}, deadline - t_.now());
            return;
        }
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

long Reader::read_in_program(Terminal &t, Process &p, int fd, std::size_t count,
                             const std::function<void(const Read &)> &each, bool once) {
    for (;;) {
        const long n = p.sys_read(fd, Process::kBuffer, count);
        each({t.now(), n, n > 0 ? p.peek(Process::kBuffer, static_cast<std::size_t>(n)) : ""});
        if (n < 0 || once) return n;
    }
}

}  // namespace sim
