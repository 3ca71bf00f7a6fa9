#include "busy_mix.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "board/board.h"
#include "board/wiegand_reader.h"
#include "kernel/kernel.h"
#include "soc/s3c2410.h"
#include "tz2/tz2_keypad.h"

namespace sim {

namespace {

constexpr Time kKeyEvery = milliseconds(500);
constexpr Time kCardEvery = seconds(2);
constexpr Time kCallEvery = seconds(10);
constexpr Time kBellEvery = seconds(5);
constexpr Time kTamperEvery = seconds(3);
// The keys in the driver's table order (its empty places left out).
const std::string kPressable = [] {
    std::string keys;
    for (char c : std::string_view(TZ2_KEYMAP, TZ2_KEYMAP_SIZE))
        if (c != 0) keys.push_back(c);
    return keys;
}();
// What a read reports for a key: the key, or a held key's repeat.
const std::string kKeyChars = kPressable + TZ2_EV_C_REPEAT + TZ2_EV_K_REPEAT;

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;

void fold(std::uint64_t &h, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xFFu;
        h *= 1099511628211ull;
    }
}

std::string escaped(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x21 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string history_line(const std::string &name, const std::vector<LevelChange> &h) {
    std::uint64_t hash = kFnvBasis;
    for (const LevelChange &c : h) {
        fold(hash, static_cast<std::uint64_t>(c.time));
        fold(hash, static_cast<std::uint64_t>(c.level));
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "pin %s changes %zu hash %016" PRIx64, name.c_str(), h.size(),
                  hash);
    std::string s = buf;
    if (h.size() <= 64)
        for (const LevelChange &c : h)
            s += " " + std::to_string(c.time) + ":" + std::to_string(c.level);
    return s + "\n";
}

}  // namespace

BusyMix::BusyMix(Terminal &t, bool record)
    : t_(t), record_(record), bus_hash_(kFnvBasis), i2c_hash_(kFnvBasis) {}

BusyMix::~BusyMix() { stop(); }

bool BusyMix::start() {
    if (!t_.loaded()) {
        t_.board().wiegand_reader();  // plugged in before the load: the lines idle high
        if (record_) t_.soc().bus.set_recording(true);
        if (t_.load() != 0) return false;
    } else if (record_) {
        t_.soc().bus.set_recording(true);
    }
    t_.board().keys.set_bounce(2, milliseconds(3));
    app_ = &t_.spawn(0, "app");
    bell_ = &t_.spawn(0, "bell");
    app_fd_ = app_->open();
    bell_fd_ = bell_->open();
    if (app_fd_ < 0 || bell_fd_ < 0) return false;
    reader_ = std::make_unique<Reader>(t_, *app_, app_fd_, 64);
    // Wiegand output and input on 30 ms after the load, where the stored
    // busy timelines start them.
    t_.run_for(milliseconds(30));
    app_->write(app_fd_, "EF");
    writes_.push_back(std::to_string(t_.now()) + " write EF");
    running_ = true;
    const Time t0 = t_.now();
    pending_.assign(4, 0);
    schedule_keys(t0 + milliseconds(100));
    schedule_cards(t0 + milliseconds(250));
    schedule_calls(t0 + milliseconds(3300));
    schedule_tamper(t0 + milliseconds(700));
    next_bell_ = t0 + milliseconds(1100);
    return true;
}

void BusyMix::schedule_keys(Time at) {
    pending_[0] = t_.events().schedule_at(at, [this, at] {
        std::mt19937_64 &rng = t_.rng();
        const char key = kPressable[rng() % kPressable.size()];
        const Time hold = milliseconds(80) + static_cast<Time>(rng() % 70) * milliseconds(1);
        Terminal &t = t_;
        t.board().keys.press(key);
        t.events().schedule_in(hold, [&t, key] { t.board().keys.release(key); });
        schedule_keys(at + kKeyEvery);
    });
}

void BusyMix::schedule_cards(Time at) {
    pending_[1] = t_.events().schedule_at(at, [this, at] {
        std::mt19937_64 &rng = t_.rng();
        const auto facility = static_cast<std::uint32_t>(rng() % 256);
        const auto number = static_cast<std::uint32_t>(rng() % 65536);
        t_.board().wiegand_reader().present({wiegand::Format::H10301, facility, number});
        schedule_cards(at + kCardEvery);
    });
}

void BusyMix::schedule_calls(Time at) {
    pending_[2] = t_.events().schedule_at(at, [this, at] {
        t_.board().intercom_line().send_id(1, 7);
        schedule_calls(at + kCallEvery);
    });
}

void BusyMix::schedule_tamper(Time at) {
    pending_[3] = t_.events().schedule_at(at, [this, at] {
        InputLine &tamper = t_.board().tamper;
        tamper.set_level(1 - tamper.level());
        schedule_tamper(at + kTamperEvery);
    });
}

void BusyMix::handle(const Read &r) {
    // Without `record` a long run keeps no read: the benchmarks measure the terminal's memory.
    ++read_count_;
    if (record_) reads_.push_back(r);
    if (r.result <= 0) return;
    std::string bits;
    for (char c : r.data) {
        if (kKeyChars.find(c) != std::string::npos) {
            ++keys_read_;
            const std::string cmd(1, static_cast<char>('0' + indicator_));
            indicator_ = (indicator_ + 1) % 4;
            const long w = app_->write(app_fd_, cmd);
            if (record_)
                writes_.push_back(std::to_string(t_.now()) + " write " + cmd + " " +
                                  std::to_string(w));
        } else if (c == '+' || c == '_') {
            bits.push_back(c);
        }
    }
    if (!bits.empty()) {
        const long w = app_->write(app_fd_, bits);
        if (record_)
            writes_.push_back(std::to_string(t_.now()) + " write " + bits + " " +
                              std::to_string(w));
    }
}

void BusyMix::fold_records() {
    if (!record_) return;
    RegisterBus &bus = t_.soc().bus;
    for (const BusAccess &a : bus.record()) {
        fold(bus_hash_, static_cast<std::uint64_t>(a.time));
        fold(bus_hash_, (static_cast<std::uint64_t>(a.addr) << 1) | (a.write ? 1u : 0u));
        fold(bus_hash_, a.value);
    }
    bus_count_ += bus.record().size();
    bus.clear_record();
    I2cBus &i2c = t_.soc().i2c;
    for (const I2cRecord &r : i2c.record()) {
        fold(i2c_hash_, static_cast<std::uint64_t>(r.kind));
        fold(i2c_hash_, static_cast<std::uint64_t>(r.start));
        fold(i2c_hash_, static_cast<std::uint64_t>(r.end));
        fold(i2c_hash_, (static_cast<std::uint64_t>(r.byte) << 2) | (r.ack ? 2u : 0u) |
                            (r.corrupted ? 1u : 0u));
        fold(i2c_hash_, r.transfer);
    }
    i2c_count_ += i2c.record().size();
    i2c.clear_record();
}

void BusyMix::run_for(Time duration) {
    const Time end = t_.now() + duration;
    while (t_.now() < end) {
        if (const auto r = reader_->next(std::min(end, next_bell_))) handle(*r);
        if (running_ && t_.now() >= next_bell_) {
            if (!bell_->busy()) {
                bell_->poke(Process::kBuffer, "!");
                ring_ = bell_->start_write(bell_fd_, Process::kBuffer, 1);
            }
            next_bell_ += kBellEvery;
        }
        fold_records();
    }
}

void BusyMix::stop() {
    if (!running_) return;
    running_ = false;
    for (EventQueue::Id id : pending_)
        if (id != 0) t_.events().cancel(id);
    pending_.clear();
    if (reader_) reader_->interrupt();
    if (ring_ && !ring_->done) t_.run_until([this] { return ring_->done; }, seconds(1));
    ring_.reset();
    fold_records();
}

std::string BusyMix::timeline() const {
    std::string s;
    char buf[192];
    for (const Read &r : reads_)
        s += std::to_string(r.time) + " read " + std::to_string(r.result) + " " + escaped(r.data) +
             "\n";
    for (const std::string &w : writes_) s += w + "\n";
    for (const LogLine &l : t_.log())
        s += std::to_string(l.time) + " log " + escaped(l.text) + "\n";
    for (const std::string &e : t_.errors()) s += "error " + e + "\n";
    const auto &frames = t_.board().wiegand_receiver.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        s += "frame " + std::to_string(i) + " " + frames[i].bits +
             (frames[i].broken ? " broken" : "");
        for (const WiegandPulse &p : frames[i].pulses)
            s += " " + std::to_string(p.start) + "/" + std::to_string(p.width);
        s += "\n";
    }
    const Gpio &gpio = t_.soc().gpio;
    static const unsigned pins[8] = {23, 11, 16, 16, 16, 8, 16, 11};
    for (unsigned port = 0; port < 8; ++port)
        for (unsigned bit = 0; bit < pins[port]; ++bit)
            s += history_line(pin_name({port, bit}), gpio.history({port, bit}));
    for (unsigned i = 0; i < Pca9535::kPins; ++i)
        s += history_line("EXP" + std::to_string(i / 8) + "." + std::to_string(i % 8),
                          t_.board().expander.history(i / 8, i % 8));
    std::snprintf(buf, sizeof buf,
                  "i2c transfers %" PRIu64 " phases %" PRIu64 " records %" PRIu64
                  " hash %016" PRIx64 "\n",
                  t_.soc().i2c.transfers(), t_.soc().iic.phases(), i2c_count_, i2c_hash_);
    s += buf;
    std::snprintf(buf, sizeof buf, "bus accesses %" PRIu64 " hash %016" PRIx64 "\n", bus_count_,
                  bus_hash_);
    s += buf;
    for (unsigned irq = 0; irq < 64; ++irq) {
        const IrqLine &line = t_.kernel().irq_line(irq);
        if (line.count == 0 && !line.requested) continue;
        s += "irq " + std::to_string(irq) + " '" + line.name + "' runs " +
             std::to_string(line.count) + "\n";
    }
    std::snprintf(buf, sizeof buf, "end %" PRId64 " jiffies %" PRIu64 " keys %zu reads %zu\n",
                  t_.now(), t_.kernel().jiffies64(), keys_read_, reads_.size());
    s += buf;
    return s;
}

}  // namespace sim
