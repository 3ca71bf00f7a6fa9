#include "node_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "kernel/kernel.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"
#include "terminal.h"

namespace tz2fuzz {

namespace {

using sim::milliseconds;
using sim::Time;

constexpr long kEfault = -14;
constexpr long kEinval = -22;
constexpr long kErestartsys = -512;
constexpr unsigned kTimingIoctl = 0x89F2;
constexpr int kSigint = 2;

constexpr std::size_t kMaxSteps = 40;
constexpr Time kMaxSimulated = sim::seconds(30);

// Where a bad buffer lies. The good one is Process::kBuffer (64 KiB); the
// address space after it is unmapped.
constexpr std::uint32_t kReadOnly = 0x00040000u;
constexpr std::uint32_t kWriteOnly = 0x00050000u;
constexpr std::uint32_t kRegionSize = 0x1000u;
constexpr std::uint32_t kUnmapped = 0x00200000u;
constexpr std::uint32_t kKernel = 0xC0001000u;
constexpr std::uint32_t kGoodEnd = sim::Process::kBuffer + sim::Process::kBufferSize;

class Bytes {
  public:
    Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    std::string take(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
        return s;
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A bad buffer for `len` bytes: its address and how many bytes from its
// start the process may read (for a write) or write (for a read).
struct BadBuffer {
    std::uint32_t addr;
    std::size_t readable;
    std::size_t writable;
};

BadBuffer bad_buffer(std::uint8_t kind, std::size_t len) {
    switch (kind % 5) {
        case 0:
            return {kUnmapped, 0, 0};
        case 1:
            return {kKernel, 0, 0};
        case 2:
            return {kReadOnly, len, 0};
        case 3:
            return {kWriteOnly, 0, len};
        default: {
            // Runs off the end of the good buffer after `k` bytes.
            const std::size_t k = len > 1 ? 1 + kind % (len - 1) : 0;
            return {kGoodEnd - static_cast<std::uint32_t>(k), k, k};
        }
    }
}

// Whether the commands of `bytes` leave Wiegand input on or off (unchanged
// when they do not say). The four digits after an "L" are no commands.
std::optional<bool> input_after(const std::string &bytes, std::optional<bool> state) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 'L') {
            i += 4;
        } else if (bytes[i] == 'E') {
            state = true;
        } else if (bytes[i] == 'e') {
            state = false;
        }
    }
    return state;
}

class NodeRun {
  public:
    // No defect is open now: what a campaign may let pass (OpenDefects) is
    // every invariant's failure still.
    NodeRun(Bytes &in, const std::string &module, OpenDefects)
        : in_(in), t_(options(in, module)) {
        const char *trace = std::getenv("TZ2_FUZZ_TRACE");
        trace_ = trace != nullptr && *trace == '1';
        std::fill(std::begin(released_at_), std::end(released_at_), -sim::seconds(1));
    }

    std::string run() {
        if (const long r = t_.load(); r != 0) return "load returned " + std::to_string(r);
        if (!check("load")) return failure_;
        open_node();
        for (std::size_t n = 0; n < kMaxSteps && !in_.empty() && t_.now() < kMaxSimulated; ++n) {
            const auto step = static_cast<Step>(in_.byte() % static_cast<unsigned>(Step::kCount));
            step_ = n;
            if (trace_) std::fprintf(stderr, "%.6f step %zu: %s\n", t_.now() / 1e9, n, name(step));
            const std::size_t before = got_.size();
            play(step);
            if (trace_) std::fprintf(stderr, "  read %s\n", shown(got_.substr(before)).c_str());
            if (!check(name(step))) return failure_;
        }
        step_ = kMaxSteps;
        close_node();
        if (failure_.empty()) {
            if (const long r = t_.unload(); r != 0) fail("unload returned " + std::to_string(r));
        }
        check("unload", false);
        return failure_;
    }

  private:
    static sim::Terminal::Options options(Bytes &in, const std::string &module) {
        sim::Terminal::Options o = sim::Terminal::Options::from_environment();  // TZ2_ECHO_LOG
        o.module_path = module;
        o.seed = in.byte();
        return o;
    }

    // Bytes as a C string, for the trace.
    static std::string shown(const std::string &bytes) {
        std::string out = "\"";
        for (unsigned char c : bytes) {
            char buf[8];
            std::snprintf(buf, sizeof buf, c >= 32 && c < 127 && c != '"' ? "%c" : "\\x%02x", c);
            out += buf;
        }
        return out + "\"";
    }

    static const char *name(Step s) {
        static const char *const names[] = {
            "write", "write bad", "read",     "read bad", "ioctl", "key",    "keys",
            "card",  "set",       "intercom", "expander", "run",   "signal", "reload"};
        return names[static_cast<unsigned>(s)];
    }

    void fail(const std::string &what) {
        if (failure_.empty())
            failure_ = "step " + std::to_string(step_) + " at " + std::to_string(t_.now()) +
                       " ns: " + what;
    }

    bool check(const std::string &after, bool loaded = true) {
        for (const std::string &e : t_.errors()) fail("model error after " + after + ": " + e);
        if (!t_.resets().empty()) fail("the watchdog reset the board after " + after);
        if (failure_.empty() && t_.loaded() != loaded)
            fail(std::string("the module is ") + (loaded ? "not " : "") + "loaded after " + after);
        return failure_.empty();
    }

    // ---- the node and its reader ----

    void open_node() {
        if (reader_ == nullptr) reader_ = &t_.spawn(0, "reader");
        if (app_ == nullptr) {
            app_ = &t_.spawn(0, "app");
            app_->map(kReadOnly, kRegionSize, true, false);
            app_->map(kWriteOnly, kRegionSize, false, true);
        }
        rfd_ = reader_->open();
        afd_ = app_->open();
        if (rfd_ < 0 || afd_ < 0)
            fail("open returned " + std::to_string(rfd_) + ", " + std::to_string(afd_));
        else
            start_reader();
    }

    void close_node() {
        stop_reader();
        if (rfd_ >= 0 && reader_->close(rfd_) != 0) fail("the reader's close failed");
        if (afd_ >= 0 && app_->close(afd_) != 0) fail("the app's close failed");
        rfd_ = afd_ = -1;
    }

    // An application's event loop: read again as soon as a read returns.
    void start_reader() {
        reader_call_ = reader_->start_program([this](sim::Call &c) {
            for (;;) {
                const long r =
                    t_.kernel().vfs().read(reader_->task(), rfd_, sim::Process::kBuffer, 300);
                if (r > 0 && r <= 300) {
                    got_ += reader_->peek(sim::Process::kBuffer, static_cast<std::size_t>(r));
                    continue;
                }
                if (r != kErestartsys) fail("the reader's read returned " + std::to_string(r));
                c.result = r;
                return;
            }
        });
    }

    void stop_reader() {
        if (!reader_call_) return;
        reader_->signal(kSigint);
        if (!reader_->wait(reader_call_, milliseconds(10)))
            fail("a signal did not end the reader's read within 10 ms");
        reader_call_.reset();
    }

    // ---- calls of the app ----

    std::optional<long> app_call(const std::shared_ptr<sim::Call> &call, Time timeout,
                                 bool *signalled) {
        if (!app_->wait(call, timeout)) {
            *signalled = true;
            app_->signal(kSigint);
            if (!app_->wait(call, milliseconds(10))) {
                fail("a signal did not end the app's call within 10 ms");
                return std::nullopt;
            }
        }
        return call->result;
    }

    // Commands that would end the run are kept out: "&" arms the watchdog.
    std::string commands(std::size_t n) {
        std::string s = in_.take(n);
        for (char &c : s)
            if (c == '&') c = '?';
        return s;
    }

    void write(bool bad) {
        const std::uint8_t kind = bad ? in_.byte() : 0;
        const std::size_t len = 1 + in_.byte() % 24;
        const std::string bytes = commands(len);
        const BadBuffer b =
            bad ? bad_buffer(kind, len) : BadBuffer{sim::Process::kBuffer, len, len};
        app_->poke(b.addr, bytes);
        bool signalled = false;
        const auto r = app_call(app_->start_write(afd_, b.addr, len), sim::seconds(2), &signalled);
        if (!r) return;
        if (trace_)
            std::fprintf(stderr, "  write %s at 0x%x = %ld\n", shown(bytes).c_str(), b.addr, *r);
        if (signalled) {
            fail("a write did not return within 2 s");
            return;
        }
        const long n = static_cast<long>(len);
        if (b.readable >= len) {
            if (*r != n)
                fail("a write of " + std::to_string(n) + " returned " + std::to_string(*r));
            input_ = input_after(bytes, input_);
            return;
        }
        // A fault: the bytes before it may have been carried out, never more.
        if (*r != kEfault && (*r < 1 || *r > static_cast<long>(b.readable)))
            fail("a write of " + std::to_string(n) + " with " + std::to_string(b.readable) +
                 " readable bytes returned " + std::to_string(*r));
        if (input_after(bytes.substr(0, b.readable), input_) != input_) input_.reset();
    }

    void read(bool bad) {
        static const std::size_t counts[] = {0, 1, 1, 2, 5, 30, 258, 300};
        const std::uint8_t kind = bad ? in_.byte() : 0;
        const std::size_t count = counts[in_.byte() % 8];
        const BadBuffer b =
            bad ? bad_buffer(kind, count) : BadBuffer{sim::Process::kBuffer, count, count};
        auto call = app_->start_read(afd_, count, b.addr);
        bool signalled = false;
        const auto r = app_call(call, milliseconds(20), &signalled);
        if (!r) return;
        check_read(*r, count, b.writable, signalled, "the app's read");
        if (*r > 0) got_ += app_->peek(b.addr, static_cast<std::size_t>(*r));
    }

    void check_read(long r, std::size_t count, std::size_t writable, bool signalled,
                    const std::string &what) {
        const bool ok =
            (count == 0 && r == 0) ||
            (r >= 1 && r <= static_cast<long>(count) && r <= static_cast<long>(writable)) ||
            (r == kEfault && writable < count) || (signalled && r == kErestartsys);
        if (!ok)
            fail(what + " of " + std::to_string(count) + " into " + std::to_string(writable) +
                 " writable bytes returned " + std::to_string(r));
    }

    void ioctl() {
        const std::uint8_t sel = in_.byte();
        const unsigned cmd = sel % 4 == 0 ? in_.u32() : kTimingIoctl;
        // Mostly arguments the timing allows, to keep the run going.
        std::uint32_t arg = in_.u32();
        if (sel % 4 == 1) arg = (arg & 0x00FF00FFu) | 0x02000000u;
        bool signalled = false;
        const auto r = app_call(app_->start_ioctl(afd_, cmd, arg), milliseconds(10), &signalled);
        if (!r) return;
        if (trace_) std::fprintf(stderr, "  ioctl 0x%x 0x%x = %ld\n", cmd, arg, *r);
        const unsigned width = arg & 0xFFFFu, period = arg >> 16;
        const bool refused = cmd != kTimingIoctl || width == 0 || period == 0 || period <= width;
        if ((*r != 0 && *r != kEinval) || (refused && *r != kEinval) || signalled)
            fail("ioctl " + std::to_string(cmd) + " arg " + std::to_string(arg) + " returned " +
                 std::to_string(*r));
    }

    // ---- stimuli ----

    static constexpr std::size_t kKeyCount = 21;
    static char key_of(std::uint8_t b) { return sim::KeyMatrix::kKeys[b % kKeyCount]; }
    static bool is_key(char c) {
        return c != 0 && std::memchr(sim::KeyMatrix::kKeys, c, kKeyCount) != nullptr;
    }
    static std::size_t key_index(char k) {
        return static_cast<std::size_t>(std::strchr(sim::KeyMatrix::kKeys, k) - sim::KeyMatrix::kKeys);
    }

    // One key, nothing else going on: a waiting reader must get it. With the
    // reader stopped, the key waits in the slot while it is held (a pass with
    // no key down empties the slot), and the app's read into a bad buffer
    // fails: that read must leave it for the reader, started again then.
    void key() {
        const char k = key_of(in_.byte());
        const std::uint8_t h = in_.byte();
        const Time hold = milliseconds(40 + h % 200);
        const bool bad_read_first = (h & 0x80) != 0;
        const std::size_t from = got_.size();
        if (bad_read_first) stop_reader();
        const Time pressed = t_.now();
        const Time released_before = last_release_;
        const Time own_release = released_at_[key_index(k)];
        // (Keys held together can read as a third, a ghost: the key read.)
        const bool again =
            last_released_.find(k) != std::string::npos || (!got_.empty() && got_.back() == k);
        t_.board().keys.press(k);
        t_.run_for(hold);
        if (bad_read_first) {
            const BadBuffer b = bad_buffer(h, 1);
            bool signalled = false;
            const auto r =
                app_call(app_->start_read(afd_, 1, b.addr), milliseconds(20), &signalled);
            if (r) check_read(*r, 1, b.writable, signalled, "the app's read");
            if (r && *r > 0) got_ += app_->peek(b.addr, 1);
            start_reader();
            t_.run_for(milliseconds(20));
        }
        t_.board().keys.release(k);
        last_release_ = t_.now();
        last_released_ = std::string(1, k);
        released_at_[key_index(k)] = last_release_;
        t_.run_for(milliseconds(250));
        // The slot holds one event: another one stored before the reader ran
        // (an input the I/O tick reports) overwrites the key, and is read
        // instead. Lost is a key that gave way to nothing.
        // What the scanner guarantees: a press of 60 ms or more is read (a
        // shorter one can fall between its row's two scans) when it starts
        // more than 20 ms after the last release; a key just released
        // again only 30 ms after, in row 2 (before its release was
        // confirmed by the keys staying open, it is the same press
        // chattering).
        // The same key's own release counts too when other keys were
        // released since: it chatters as well while they come and go.
        const Time gap = again ? milliseconds(30) : milliseconds(20);
        const bool owed = hold >= milliseconds(60) && pressed - released_before > gap &&
                          pressed - own_release > milliseconds(30);
        if (got_.size() == from && owed)
            fail(std::string("key ") + k + " held " + std::to_string(hold / 1000000) +
                 " ms was not read, nor anything else");
    }

    void keys() {
        const std::size_t n = 1 + in_.byte() % 4;
        std::string ks;
        for (std::size_t i = 0; i < n; ++i) ks.push_back(key_of(in_.byte()));
        const std::size_t from = got_.size();
        for (char k : ks) t_.board().keys.press(k);
        t_.run_for(milliseconds(in_.byte()));
        t_.board().keys.release_all();
        last_release_ = t_.now();
        last_released_ = ks;
        for (char k : ks) released_at_[key_index(k)] = last_release_;
        // A ghost the held keys made is released with them.
        for (char c : got_.substr(from))
            if (is_key(c)) released_at_[key_index(c)] = last_release_;
        t_.run_for(milliseconds(in_.byte() % 64));
    }

    void card() {
        const std::uint8_t l = in_.byte();
        const std::size_t len = l == 255 ? 256 : 1 + l % 64;
        std::string bits;
        for (std::size_t i = 0; i < len; i += 8) {
            const std::uint8_t b = in_.byte();
            for (std::size_t j = i; j < len && j < i + 8; ++j)
                bits.push_back((b >> (j - i)) & 1 ? '+' : '_');
        }
        if (!reader_plugged_) {
            // Plugging the reader in (the board does at the first use of it)
            // raises both lines: let what that makes go by.
            reader_plugged_ = true;
            t_.board().wiegand_reader();
            t_.run_for(milliseconds(300));
        }
        const std::size_t from = got_.size();
        const Time end = t_.board().wiegand_reader().send(bits);
        t_.run_for(end - t_.now() + milliseconds(300));
        if (input_ == true &&
            got_.find("[" + bits + "]" + std::string(1, '\0'), from) == std::string::npos)
            fail("the frame [" + bits + "] was not read whole");
    }

    void set() {
        const std::uint8_t b = in_.byte();
        sim::Board &board = t_.board();
        sim::InputLine *const lines[] = {&board.hook, &board.tamper, &board.bracket_tamper,
                                         &board.xin0, &board.xin1};
        const unsigned which = b % 5;
        // Once the card reader holds XIN0 and XIN1, they are its lines.
        if (which < 3 || !reader_plugged_) lines[which]->set_level((b >> 3) & 1);
        t_.run_for(milliseconds(30));
    }

    void intercom() {
        const unsigned id = in_.byte();
        const unsigned repeats = 1 + in_.byte() % 8;
        const Time end = t_.board().intercom_line().send_id(id, repeats);
        t_.run_for(end - t_.now() + milliseconds(10));
    }

    void expander() {
        t_.board().expander.set_absent(true);
        t_.run_for(milliseconds(1 + in_.byte()));
        t_.board().expander.set_absent(false);
        t_.run_for(milliseconds(50));
    }

    void signal_reader() {
        auto call = reader_call_;
        stop_reader();
        if (call && call->done && call->result != kErestartsys)
            fail("the signalled reader's read returned " + std::to_string(call->result));
        start_reader();
    }

    void reload() {
        close_node();
        if (!check("close")) return;
        if (const long r = t_.unload(); r != 0) fail("unload returned " + std::to_string(r));
        if (!check("unload", false)) return;
        // A fresh load starts from the module's initial data: input off.
        input_ = false;
        if (const long r = t_.load(); r != 0) fail("load returned " + std::to_string(r));
        if (!check("load")) return;
        open_node();
        // The inputs that differ from their load states are reported in the
        // first ticks after the load.
        t_.run_for(milliseconds(100));
    }

    void play(Step s) {
        switch (s) {
            case Step::Write:
                return write(false);
            case Step::WriteBad:
                return write(true);
            case Step::Read:
                return read(false);
            case Step::ReadBad:
                return read(true);
            case Step::Ioctl:
                return ioctl();
            case Step::Key:
                return key();
            case Step::Keys:
                return keys();
            case Step::Card:
                return card();
            case Step::Set:
                return set();
            case Step::Intercom:
                return intercom();
            case Step::Expander:
                return expander();
            case Step::Run:
                return t_.run_for(milliseconds(1 + in_.byte()));
            case Step::Signal:
                return signal_reader();
            case Step::Reload:
                return reload();
            case Step::kCount:
                break;
        }
    }

    Bytes &in_;
    sim::Terminal t_;
    sim::Process *reader_ = nullptr;
    sim::Process *app_ = nullptr;
    int rfd_ = -1;
    int afd_ = -1;
    std::shared_ptr<sim::Call> reader_call_;
    std::string got_;                       // every byte read from the node, in order
    std::optional<bool> input_ = false;     // Wiegand input on; unknown after a faulted write
    Time last_release_ = -sim::seconds(1);  // the last release of keys
    std::string last_released_;             // and the keys it released
    Time released_at_[kKeyCount];           // each key's own last release
    bool reader_plugged_ = false;           // the card reader holds XIN0 and XIN1
    std::size_t step_ = 0;
    std::string failure_;
    bool trace_ = false;  // TZ2_FUZZ_TRACE=1: each step on stderr (TZ2_ECHO_LOG=1 adds the log)
};

}  // namespace

std::string run_node_steps(const std::uint8_t *data, std::size_t size, const std::string &module,
                           OpenDefects open) {
    Bytes in(data, size);
    NodeRun run(in, module, open);
    return run.run();
}

}  // namespace tz2fuzz
