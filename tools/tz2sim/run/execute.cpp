// The run layer's statements: one execute for each kind of statement, and the
// system calls of the user processes.
#include <algorithm>

#include "reader.h"
#include "session.h"
#include "time_text.h"

namespace tz2sim {

void Session::fail(const Statement &st, const std::string &expected, const std::string &instead,
                   Time when) {
    failures_.push_back({st.pos, st.text, expected, instead, when});
    if (cfg_.failures_in_timeline)
        note(when, Detail::Quiet,
             "FAILED line " + std::to_string(st.pos.line) + ": " + st.text + " -- " + instead);
}

void Session::key_down(const std::string &keys, bool bounce, const Statement &st) {
    try {
        for (char k : keys) {
            devices_->press(k, bounce);
            keys_down_.insert(k);
        }
        note(now(), Detail::Normal,
             std::string(keys.size() > 1 ? "keys " : "key ") + keys + " down" +
                 (bounce ? " (bouncing)" : ""));
    } catch (const std::exception &u) {
        fail(st, "to press " + quote(keys), u.what(), now());
    }
}

void Session::key_up(const std::string &keys, bool bounce, const Statement &st) {
    try {
        for (char k : keys) {
            devices_->release(k, bounce);
            keys_down_.erase(k);
        }
        if (!keys.empty())
            note(now(), Detail::Normal,
                 std::string(keys.size() > 1 ? "keys " : "key ") + keys + " up" +
                     (bounce ? " (bouncing)" : ""));
    } catch (const std::exception &u) {
        fail(st, "to release " + quote(keys), u.what(), now());
    }
}

void Session::execute(const Statement &st, std::optional<Time> due) {
    execute_at(st, due.value_or(now()));
}

void Session::execute_at(const Statement &st, Time due) {
    std::visit([&](const auto &a) { carry_out(a, st, due); }, st.action);
    // What the statement set going and takes no time (a call that does not
    // block, an interrupt it raised) happens before the next statement.
    term_->run_for(0);
    collect();
    decide(false);
}

// Board options were applied at power-on.
void Session::carry_out(const Advance &, const Statement &, Time) {}
void Session::carry_out(const BoardOption &, const Statement &, Time) {}

void Session::carry_out(const ProcessDecl &a, const Statement &, Time) {
    auto p = std::make_unique<Proc>();
    p->name = a.name;
    p->p = &term_->spawn(a.uid, a.name);
    note(now(), Detail::Verbose,
         "process " + a.name + " started, uid " + std::to_string(a.uid) + ", pid " +
             std::to_string(p->p->pid()));
    procs_[a.name] = std::move(p);
}

void Session::carry_out(const BounceDefault &a, const Statement &, Time) { bounce_default_ = a.on; }

void Session::carry_out(const KeyPress &a, const Statement &st, Time) {
    key_down(a.keys, bounce_for(a.bounce), st);
}

void Session::carry_out(const KeyRelease &a, const Statement &st, Time) {
    std::string keys = a.keys;
    if (keys.empty())
        for (char k : keys_down_) keys.push_back(k);
    key_up(keys, bounce_for(a.bounce), st);
}

void Session::carry_out(const KeyHold &a, const Statement &st, Time) {
    const Statement *sp = &st;
    const bool b = bounce_for(a.bounce);
    key_down(a.keys, b, st);
    const std::string keys = a.keys;
    schedule(now() + a.duration, [this, keys, b, sp] { key_up(keys, b, *sp); });
}

void Session::carry_out(const KeyType &a, const Statement &st, Time) {
    const Statement *sp = &st;
    const bool b = bounce_for(a.bounce);
    const Time t = now();
    schedule(t, [this, &a, sp, b, t] { type_key(a, *sp, 0, b, t); });
}

// One key of a `type` at its time, and the next one scheduled from it: the
// agenda holds two entries however long the string.
void Session::type_key(const KeyType &a, const Statement &st, std::size_t i, bool b, Time t) {
    const Statement *sp = &st;
    const std::string key(1, a.keys[i]);
    key_down(key, b, st);
    schedule(t + a.hold, [this, key, b, sp] { key_up(key, b, *sp); });
    if (i + 1 < a.keys.size()) {
        const Time next = t + a.hold + a.gap;
        schedule(next, [this, &a, sp, i, b, next] { type_key(a, *sp, i + 1, b, next); });
    }
}

void Session::carry_out(const SetLine &a, const Statement &st, Time) {
    if (expander_pin_of(a.line)) {
        fail(st, "to set " + a.line, "the expander drives its own pins; press keys instead", now());
        return;
    }
    bool ok = false;
    const PinId pin = line_or_fail(a.line, st, ok);
    if (!ok) return;
    std::optional<int> lv;
    if (a.level != Level::Released) lv = a.level == Level::High ? 1 : 0;
    try {
        devices_->set_line(pin, lv);
        note(now(), Detail::Normal, "set " + a.line + " " + level_name(a.level));
    } catch (const std::exception &u) {
        fail(st, "to set " + a.line, u.what(), now());
    }
}

void Session::carry_out(const PresentCard &a, const Statement &st, Time) {
    const std::string bits = a.card.encode();
    try {
        if (!devices_->reader_plugged())
            note(now(), Detail::Normal,
                 "card reader plugged in on the Wiegand input (its lines idle high)");
        devices_->present_card(bits, a.pulse, a.interval, a.jitter);
        coverage_.formats_in.insert(a.card.format == CardFormat::Raw
                                        ? "raw " + std::to_string(bits.size()) + "-bit"
                                        : format_name(a.card.format));
        std::string timing;
        if (a.pulse) timing += " pulse " + format_time(*a.pulse);
        if (a.interval) timing += " interval " + format_time(*a.interval);
        if (a.jitter) timing += " jitter " + format_time(*a.jitter);
        note(now(), Detail::Normal,
             "card presented: " + a.card.describe() + timing + " [" + bits + "]");
    } catch (const std::exception &u) {
        fail(st, "to present card " + a.card.describe(), u.what(), now());
    }
}

void Session::carry_out(const IntercomId &a, const Statement &st, Time) {
    try {
        devices_->send_intercom_id(a.id, a.repeat);
        coverage_.intercom_ids.insert(a.id);
        note(now(), Detail::Normal,
             "intercom sends caller ID " + std::to_string(a.id) +
                 (a.repeat ? ", " + std::to_string(*a.repeat) + " frames" : ""));
    } catch (const std::exception &u) {
        fail(st, "to send intercom ID " + std::to_string(a.id), u.what(), now());
    }
}

void Session::carry_out(const InjectFault &a, const Statement &st, Time) {
    try {
        std::string what;
        switch (a.kind) {
            case InjectFault::Kind::ExpanderAbsent:
                devices_->expander_absent(true);
                what = "expander absent";
                break;
            case InjectFault::Kind::ExpanderPresent:
                devices_->expander_absent(false);
                what = "expander present again";
                break;
            case InjectFault::Kind::CorruptByte:
                if (a.rate) {
                    devices_->corrupt_i2c_rate(*a.rate);
                    what = "I2C read bytes corrupted at random, chance " + std::to_string(*a.rate);
                } else {
                    devices_->corrupt_i2c_bytes(a.count);
                    what = "a read byte corrupted in each of the next " + std::to_string(a.count) +
                           " I2C transfer(s)";
                }
                break;
            case InjectFault::Kind::StuckBus:
                devices_->stick_i2c_bus(a.duration);
                what = "I2C bus stuck" +
                       (a.duration ? " for " + format_time(*a.duration) : std::string());
                break;
            case InjectFault::Kind::Clear:
                devices_->clear_faults();
                term_->load_faults() = {};
                armed_load_faults_.clear();
                what = "faults cleared";
                break;
        }
        note(now(), Detail::Normal, "fault: " + what);
    } catch (const std::exception &u) {
        fail(st, "to inject the fault", u.what(), now());
    }
}

void Session::carry_out(const Replay &a, const Statement &st, Time) {
    std::vector<std::pair<std::string, PinId>> map;
    for (auto &[sig, line] : a.map) {
        bool ok = false;
        const PinId pin = line_or_fail(line, st, ok);
        if (!ok) return;
        map.emplace_back(sig, pin);
    }
    std::string path = a.path;
    if (!path.empty() && path[0] != '/') path = cfg_.base_dir + "/" + path;
    try {
        devices_->replay(path, map);
        note(now(), Detail::Normal, "replay of " + a.path + " starts");
    } catch (const std::exception &e) {
        fail(st, "to replay " + a.path, e.what(), now());
    }
}

void Session::carry_out(const ProcCall &a, const Statement &st, Time) {
    auto it = procs_.find(a.proc);
    if (it == procs_.end()) {
        fail(st, "process " + a.proc, "no such process", now());
        return;
    }
    Proc &p = *it->second;
    if (a.op == ProcCall::Op::Signal) {
        const bool busy = p.p->busy();
        p.p->signal(a.sig);
        note(now(), Detail::Normal,
             a.proc + " gets signal " + std::to_string(a.sig) +
                 (busy ? "" : " (no call in progress: it stays pending for the next one)"));
        return;
    }
    submit(p, a, st);
}

void Session::carry_out(const LoadModule &a, const Statement &st, Time) {
    if (term_->loaded()) {
        fail(st, "to load the module", "it is loaded already", now());
        return;
    }
    lifecycle_result(st, "init_module", load_module(), a.result);
}

// A load's or unload's result: 0, or with the result given, an expectation.
void Session::lifecycle_result(const Statement &st, const std::string &what, int r,
                               const std::optional<long> &expected) {
    if (!expected) {
        if (r != 0) fail(st, what + " to return 0", what + " returned " + describe_errno(r), now());
        return;
    }
    ++total_;
    if (r == *expected) {
        held_.push_back({st.pos, st.text, now()});
        note(now(), Detail::Normal, "ok: line " + std::to_string(st.pos.line) + ": " + st.text);
    } else {
        fail(st, what + " to return " + describe_errno(*expected),
             what + " returned " + describe_errno(r), now());
    }
}

void Session::carry_out(const UnloadModule &a, const Statement &st, Time) {
    if (!term_->loaded()) {
        fail(st, "to unload the module", "it is not loaded", now());
        return;
    }
    // A board reset during the unload is a failure of its own (the reset).
    if (const std::optional<int> r = unload_module())
        lifecycle_result(st, "the unload", *r, a.result);
}

void Session::carry_out(const LoadFault &a, const Statement &, Time) {
    sim::KernelFaults &f = term_->load_faults();
    std::string step;
    switch (a.step) {
        case LoadFault::Step::RequestIrq:
            f.request_irq[static_cast<unsigned>(a.irq)] = static_cast<int>(a.result);
            step = "request_irq(" + std::to_string(a.irq) + ")";
            break;
        case LoadFault::Step::ExternalIrq:
            f.set_external_irq[a.irq] = static_cast<int>(a.result);
            step = "set_external_irq(" + std::to_string(a.irq) + ")";
            break;
        case LoadFault::Step::Chrdev:
            f.register_chrdev = static_cast<int>(a.result);
            step = "devfs_register_chrdev";
            break;
        case LoadFault::Step::Thread:
            f.kernel_thread = static_cast<int>(a.result);
            step = "kernel_thread";
            break;
    }
    armed_load_faults_.emplace_back(step, a.result);
    note(now(), Detail::Normal, "fault: " + step + " returns " + describe_errno(a.result));
}

void Session::carry_out(const Expect &a, const Statement &st, Time due) {
    Active act;
    act.st = &st;
    act.e = a;
    act.start = due;
    // The parser keeps windows inside simulated time; the shell's statements
    // come through it too, so this only saturates.
    if (__builtin_add_overflow(due, a.window.value_or(0), &act.deadline))
        act.deadline = sim::kNever;
    if (const auto *r = std::get_if<ExpectReturns>(&a.what)) {
        Proc &p = *procs_.at(r->proc);
        if (!p.calls.empty()) {
            act.call_index = p.calls.size() - 1;
            act.has_call = true;
        }
    }
    ++total_;
    active_.push_back(std::move(act));
}

// ---- processes -------------------------------------------------------------------------

void Session::submit(Proc &p, const ProcCall &c, const Statement &) {
    p.calls.push_back({p.name + " " + describe(c), now(), false, 0, 0, nullptr, false});
    if (p.p->busy())
        note(now(), Detail::Verbose,
             p.name + " " + describe(c) + ": waits until the call in progress returns");
    Proc *pp = &p;
    const std::size_t index = p.calls.size() - 1;
    p.calls[index].read = c.op == ProcCall::Op::Read || c.op == ProcCall::Op::ReadLoop;
    p.calls[index].call =
        p.p->queue_program([this, pp, c, index](sim::Call &) { run_call(*pp, c, index); });
    collect_reset_calls(p);
}

namespace {

// Buffers the kernel must refuse (EFAULT): nothing mapped there, a page
// mapped read-only, the kernel's own half of the address space.
constexpr std::uint32_t kUnmapped = 0x00800000u;
constexpr std::uint32_t kReadOnlyPage = 0x00040000u;
constexpr std::uint32_t kKernelAddress = 0xC0008000u;

// "EINVAL" of "-22 (EINVAL)"; a result with no name as it is.
std::string errno_name(long r) {
    const std::string d = describe_errno(r);
    const auto open = d.find('(');
    return open == std::string::npos ? d : d.substr(open + 1, d.find(')') - open - 1);
}

}  // namespace

std::uint32_t Session::buffer_of(Proc &p, const ProcCall &c) {
    switch (c.buffer) {
        case ProcCall::Buffer::Own:
            break;
        case ProcCall::Buffer::Unmapped:
            return kUnmapped;
        case ProcCall::Buffer::ReadOnly:
            if (!p.read_only_mapped) {
                p.p->map(kReadOnlyPage, sim::Process::kBufferSize, true, false);
                p.read_only_mapped = true;
            }
            return kReadOnlyPage;
        case ProcCall::Buffer::Kernel:
            return kKernelAddress;
    }
    return sim::Process::kBuffer;
}

void Session::cover_call(const ProcCall &c, long r) {
    static const char *const kOps[] = {"open", "read", "read", "write", "ioctl", "close", "signal"};
    const char *op = kOps[static_cast<int>(c.op)];
    if (c.op == ProcCall::Op::Write && c.buffer == ProcCall::Buffer::Own && r > 0)
        coverage_.wrote(c.bytes.substr(0, static_cast<std::size_t>(r)));
    if (c.op == ProcCall::Op::Ioctl) coverage_.ioctl_results.insert(errno_name(r));
    if (r < 0) coverage_.errors.insert(std::string(op) + " " + errno_name(r));
}

void Session::run_call(Proc &p, const ProcCall &c, std::size_t index) {
    sim::Process &proc = *p.p;
    long r = 0;
    const std::uint32_t buffer = buffer_of(p, c);
    const auto read = [&](bool once) {
        if (c.buffer == ProcCall::Buffer::Own)
            return sim::Reader::read_in_program(
                *term_, proc, p.fd, c.count,
                [&](const sim::Reader::Read &d) { delivered(p, d.result, d.data); }, once);
        // A bad buffer holds nothing the process could look at.
        long n = 0;
        do {
            n = proc.sys_read(p.fd, buffer, c.count);
            delivered(p, n, std::string(n > 0 ? static_cast<std::size_t>(n) : 0, '?'));
        } while (!once && n >= 0);
        return n;
    };
    switch (c.op) {
        case ProcCall::Op::Open:
            r = proc.sys_open(c.path, c.flags);
            if (r >= 0) {
                p.fd = static_cast<int>(r);
                p.open_fds.insert(p.fd);
            }
            break;
        case ProcCall::Op::Read:
            r = read(true);
            break;
        case ProcCall::Op::ReadLoop:
            note(now(), Detail::Verbose, p.name + " reads in a loop");
            r = read(false);
            break;
        case ProcCall::Op::Write:
            if (c.buffer == ProcCall::Buffer::Own) p.p->poke(buffer, c.bytes);
            r = proc.sys_write(p.fd, buffer, c.bytes.size());
            break;
        case ProcCall::Op::Ioctl:
            r = proc.sys_ioctl(p.fd, c.cmd, c.arg);
            break;
        case ProcCall::Op::Close:
            r = proc.sys_close(p.fd);
            if (r == 0) {
                p.open_fds.erase(p.fd);
                p.fd = p.open_fds.empty() ? -1 : *p.open_fds.rbegin();
            }
            break;
        case ProcCall::Op::Signal:
            break;
    }
    if (closing_) return;
    // The calls the shut-down ends are not the scenario's.
    if (!shut_) cover_call(c, r);
    CallRecord &rec = p.calls[index];
    rec.done = true;
    rec.finished = now();
    rec.result = r;
    if (c.op != ProcCall::Op::Read && c.op != ProcCall::Op::ReadLoop)
        note(now(), Detail::Normal, p.name + " " + describe(c) + " = " + describe_errno(r));
}

std::string Session::show_frame(const std::string &bits) const {
    return "[" + bits + "] (" + decode_card(bits).describe(bits.size()) + ")";
}

void Session::delivered(Proc &p, long result, const std::string &data) {
    if (closing_) return;
    const Time t = term_->now();
    if (result < 0) {
        if (!shut_) coverage_.errors.insert("read " + errno_name(result));
        p.deliveries.push_back({Delivery::Kind::Error, t, "", result});
        note(t, Detail::Normal, p.name + " read failed: " + describe_errno(result));
        return;
    }
    if (p.in_frame || (!data.empty() && data[0] == '[')) {
        if (!p.in_frame) p.frame_text.clear();
        p.in_frame = true;
        p.frame_text += data;
        note(t, Detail::Verbose, p.name + " read frame text " + quote(data));
        if (p.frame_text.size() >= 2 && p.frame_text.back() == ']') {
            const std::string bits = p.frame_text.substr(1, p.frame_text.size() - 2);
            p.deliveries.push_back({Delivery::Kind::Frame, t, bits, result});
            coverage_.events.insert(TZ2_EV_FRAME);
            const DecodedCard card = decode_card(bits);
            coverage_.formats_read.insert(card.format ? format_name(*card.format)
                                                      : "raw " + std::to_string(bits.size()) +
                                                            "-bit");
            p.in_frame = false;
            note(t, Detail::Normal, p.name + " read frame " + show_frame(bits));
        }
        return;
    }
    if (result == 1 && data[0] == '\0') {
        note(t, Detail::Verbose, p.name + " read the end-of-frame byte 0");
        return;
    }
    if (result == 1) {
        coverage_.events.insert(data[0]);
        p.deliveries.push_back({Delivery::Kind::Event, t, data, result});
        note(t, Detail::Normal, p.name + " read " + quote(data));
        return;
    }
    p.deliveries.push_back({Delivery::Kind::Other, t, data, result});
    note(t, Detail::Normal, p.name + " read " + std::to_string(result) + " bytes " + quote(data));
}

}  // namespace tz2sim
