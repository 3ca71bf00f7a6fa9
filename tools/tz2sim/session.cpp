#include "session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>
#include <tuple>

#include "i2c_trace.h"
#include "kernel/vfs.h"
#include "time_text.h"

namespace tz2sim {

namespace {

// Lines are held back this long before they are written, so that pulses and
// frames, which are recognised a little after they begin, take their place.
constexpr Time kHoldBack = sim::milliseconds(100);
// The simulation runs in steps of at most this, between looks at the record.
constexpr Time kChunk = sim::milliseconds(20);

constexpr PinId kWiegOut0{1, 0}, kWiegOut1{1, 1}, kWiegIn0{6, 9}, kWiegIn1{6, 10};
constexpr PinId kScl{4, 14}, kSda{4, 15};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string strip_line_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Lines whose every change is shown only in verbose mode: they change too often
// to read one by one, and other lines of the timeline say what they carried.
bool busy_line(PinId p) {
    return p == PinId{3, 13} /* bell tone */ || p == PinId{5, 2} /* intercom data */ ||
           p == PinId{6, 8} /* expander /INT */;
}
// The first entry of a record in time order at or after t.
template <class Entries>
std::size_t first_at_or_after(const Entries &v, Time t) {
    return static_cast<std::size_t>(
        std::partition_point(v.begin(), v.end(), [t](const auto &e) { return e.time < t; }) -
        v.begin());
}

bool wiegand_line(PinId p) {
    return p == kWiegOut0 || p == kWiegOut1 || p == kWiegIn0 || p == kWiegIn1;
}

}  // namespace

const char *expander_pin_name(unsigned pin);

const std::vector<BoardLine> &board_line_pins() {
    // Every line the module or the board uses, by the name a trace gives it
    // where the board model names none.
    static const std::vector<BoardLine> lines = {
        {{1, 0}, "WIEG_OUT_D0", "Wiegand output Data0 (TOUT0)"},
        {{1, 1}, "WIEG_OUT_D1", "Wiegand output Data1 (TOUT1)"},
        {{6, 9}, "XIN0", "digital input XIN0, Wiegand input Data0"},
        {{6, 10}, "XIN1", "digital input XIN1, Wiegand input Data1"},
        {{5, 1}, "HOOK", "intercom hook switch (low: off hook)"},
        {{5, 2}, "ITC_DATA", "intercom caller-ID line"},
        {{5, 3}, "TAMPER", "tamper switch (high: tamper)"},
        {{5, 5}, "BRACKET_TAMPER", "bracket tamper switch (low: tamper)"},
        {{6, 8}, "KEYPAD_INT", "keypad expander /INT (EINT16)"},
        {{4, 14}, "I2C_SCL", "I2C clock to the expander"},
        {{4, 15}, "I2C_SDA", "I2C data to the expander"},
        {{3, 8}, "BELL_ON", "bell on"},
        {{3, 13}, "BELL_TONE", "bell tone"},
        {{6, 0}, "OUT_R", "output switched by R/r"},
        {{3, 9}, "OUT_C", "output switched by C/c"},
        {{6, 4}, "OUT_D", "output switched by D/d"},
        {{3, 10}, "OUT_S", "output switched by S/s"},
        {{3, 11}, "OUT_I", "output switched by I (low) / i (high)"},
        {{3, 12}, "OUT_U", "output switched by U/u"},
        {{3, 14}, "OUT_J", "output switched by J/j"},
        {{3, 15}, "OUT_K", "output switched by K/k"},
        {{6, 12}, "OUT_N", "output switched by N (low) / n (high)"},
        {{6, 14}, "USB_PWR1", "USB power switch 1"},
        {{6, 15}, "USB_PWR2", "USB power switch 2"},
        {{7, 10}, "RF_PWR", "RF module power line (low: on)"},
        {{2, 5}, "GPC5", "set high at load"},
        {{2, 6}, "GPC6", "kept at load"},
        {{2, 7}, "GPC7", "kept at load"},
        {{7, 0}, "GPH0", "set low at load"},
        {{7, 1}, "GPH1", "set high at load"},
        {{7, 9}, "GPH9", "set high at load"},
    };
    return lines;
}

const char *expander_pin_name(unsigned pin) {
    static const char *names[16] = {
        "KP_RF_ON", "KP_P01",  "KP_IND2", "KP_IND3", "KP_P04",  "KP_ROW2", "KP_ROW1", "KP_ROW0",
        "KP_COL0",  "KP_COL1", "KP_COL2", "KP_COL3", "KP_COL4", "KP_COL5", "KP_COL6", "KP_COL7"};
    return names[pin];
}

// ---- construction ------------------------------------------------------------------

Session::Session(SessionConfig config)
    : cfg_(std::move(config)), timeline_(cfg_.sink, cfg_.detail) {
    sim::Terminal::Options o;
    o.seed = cfg_.seed;
    o.jiffies_start = cfg_.jiffies_start;
    o.module_path = cfg_.module_path;
    term_ = std::make_unique<sim::Terminal>(o);
    // The session takes what it reports as the run goes; the terminal keeps
    // only what the expectations still look at (see move_mark()).
    if (!cfg_.keep_all) term_->set_retention(sim::Retention::from_mark());
    timeline_.keep_recent(cfg_.timeline_recent);
    devices_ = std::make_unique<Devices>(*term_);
    if (cfg_.loopback) devices_->wire_loopback();
    if (cfg_.reader && !cfg_.loopback) devices_->plug_reader();
    sim::Gpio &g = term_->soc().gpio;
    wieg_out_ = std::make_unique<WiegandAnalyser>(g.level(kWiegOut0), g.level(kWiegOut1));
    wieg_in_ = std::make_unique<WiegandAnalyser>(g.level(kWiegIn0), g.level(kWiegIn1));
    for (const BoardLine &l : board_line_pins()) seen_[l.pin] = g.history(l.pin).size();
    for (unsigned p = 0; p < 16; ++p)
        exp_seen_[p] = term_->board().expander.history(p / 8, p % 8).size();
    sim::I2cBus &bus = term_->soc().i2c;
    if (cfg_.vcd != nullptr) {
        i2c_lines_ = std::make_unique<I2cLines>();
        bus.on_clock_hold = [this](Time t, bool held) { i2c_lines_->clock_held(t, held); };
        const std::vector<std::string> names = trace_names();
        vcd_ = std::make_unique<VcdStream>(*cfg_.vcd, names, cfg_.vcd_comment);
        vcd_seen_.assign(names.size(), 0);
    }
    if (cfg_.vcd != nullptr || timeline_.shows(Detail::Verbose))
        bus.on_record = [this](const sim::I2cRecord &r) { on_i2c_record(r); };
    note(now(), Detail::Normal,
         std::string("power on") +
             (cfg_.loopback ? ", Wiegand output wired to the input (loopback)" : "") +
             (cfg_.reader && !cfg_.loopback ? ", card reader on the Wiegand input" : "") +
             (cfg_.jiffies_start ? ", jiffies " + std::to_string(cfg_.jiffies_start) : "") +
             ", seed " + std::to_string(cfg_.seed));
}

Session::~Session() {
    if (!shut_) shut_down();
    devices_.reset();
    term_.reset();
}

bool Session::load() {
    const int r = term_->load();
    collect();
    note(now(), Detail::Normal, "module loaded: init_module returned " + describe_errno(r));
    if (r != 0) {
        failures_.push_back({{0, 0},
                             "(module load)",
                             "the module to load (init_module returns 0)",
                             "init_module returned " + describe_errno(r),
                             now()});
        return false;
    }
    return true;
}

std::vector<std::string> Session::process_names() const {
    std::vector<std::string> v;
    for (auto &[n, p] : procs_) v.push_back(n);
    return v;
}

// ---- lines ---------------------------------------------------------------------------

std::optional<PinId> resolve_board_line(const sim::Board &board, const std::string &name) {
    const std::string l = lower(name);
    for (const auto &a : switch_aliases())
        if (l == a.alias) return sim::parse_pin(a.pin);
    if (auto p = sim::parse_pin(upper(name))) return p;
    for (const BoardLine &b : board_line_pins())
        if (l == lower(b.name)) return b.pin;
    for (unsigned port = 0; port < 8; ++port)
        for (unsigned bit = 0; bit < 32; ++bit) {
            const PinId p{port, bit};
            if (lower(board.name_of(p)) == l) return p;
        }
    return std::nullopt;
}

std::optional<unsigned> expander_pin_of(const std::string &name) {
    const std::string l = lower(name);
    for (unsigned p = 0; p < 16; ++p)
        if (l == lower(expander_pin_name(p))) return p;
    return std::nullopt;
}

bool board_line_exists(const std::string &name) {
    if (expander_pin_of(name)) return true;
    // The board's names, from a board that is only powered, never run.
    static sim::EventQueue clock;
    static sim::Diagnostics diagnostics(clock);
    static sim::S3c2410 soc(clock, diagnostics);
    static sim::Board board(clock, soc, diagnostics);
    return resolve_board_line(board, name).has_value();
}

std::optional<PinId> Session::resolve_line(const std::string &name) const {
    return resolve_board_line(term_->board(), name);
}

std::optional<Session::LineView> Session::view_line(const std::string &name) const {
    if (auto x = expander_pin_of(name)) {
        const auto &h = term_->board().expander.levels(*x / 8, *x % 8);
        return LineView{&h,
                        std::string(expander_pin_name(*x)) + " (expander port " +
                            std::to_string(*x / 8) + " bit " + std::to_string(*x % 8) + ")",
                        h.back().level};
    }
    const auto pin = resolve_line(name);
    if (!pin) return std::nullopt;
    return LineView{&term_->soc().gpio.levels(*pin), line_label(*pin),
                    term_->soc().gpio.level(*pin)};
}

std::string Session::line_label(PinId pin) const {
    const std::string pn = sim::pin_name(pin);
    std::string name = term_->board().name_of(pin);
    if (name == pn)
        for (const BoardLine &b : board_line_pins())
            if (b.pin == pin) name = b.name;
    return name == pn ? pn : name + " (" + pn + ")";
}

PinId Session::line_or_fail(const std::string &name, const Statement &st, bool &ok) {
    auto p = resolve_line(name);
    ok = p.has_value();
    if (!ok) fail(st, "a board line named '" + name + "'", "this board has no such line", now());
    return p.value_or(PinId{0, 0});
}

// ---- the agenda and the run ---------------------------------------------------------

void Session::schedule(Time at, std::function<void()> fn) {
    agenda_.emplace(std::make_pair(at, agenda_seq_++), std::move(fn));
}

Time Session::next_due() const {
    return agenda_.empty() ? sim::kNever : agenda_.begin()->first.first;
}

bool Session::idle() const { return agenda_.empty() && active_.empty(); }

bool Session::deciding(const Statement &st) const {
    for (const Active &a : active_)
        if (a.st == &st) return true;
    return false;
}

void Session::run_chunk(Time until) {
    while (now() < until) {
        const Time step = std::min(until, now() + kChunk);
        term_->run_for(step - now());
        collect();
        decide(false);
        timeline_.flush(now() - kHoldBack);
        stream_trace(now() - kHoldBack);
        move_mark();
    }
}

void Session::move_mark() {
    if (cfg_.keep_all) return;
    // Everything before now has been taken by the timeline and the trace;
    // the expectations still pending look back to their start. A margin
    // covers a statement that counts from a moment ago.
    Time m = now();
    for (const Active &a : active_) m = std::min(m, a.start);
    term_->mark(std::min(m - kHoldBack, now() - cfg_.keep_back));
}

void Session::stream_trace(Time upto) {
    if (!vcd_) return;
    // GPIO lines (SCL and SDA come from the bus), then the expander's pins.
    const sim::Gpio &g = term_->soc().gpio;
    const sim::Pca9535 &x = term_->board().expander;
    const auto &lines = board_line_pins();
    std::size_t scl = 0, sda = 0;
    for (std::size_t i = 0; i < vcd_seen_.size(); ++i) {
        if (i < lines.size() && lines[i].pin == kScl) scl = i;
        if (i < lines.size() && lines[i].pin == kSda) sda = i;
        if (i < lines.size() && (lines[i].pin == kScl || lines[i].pin == kSda)) continue;
        const unsigned p = static_cast<unsigned>(i - lines.size());
        const sim::LevelHistory &h =
            i < lines.size() ? g.levels(lines[i].pin) : x.levels(p / 8, p % 8);
        for (std::size_t &n = vcd_seen_[i]; n < h.total(); ++n) {
            const sim::LevelChange &c = h.at(n);
            if (n == 0)
                vcd_->initial(i, c.level);
            else
                vcd_->change(i, c.time, c.level);
        }
    }
    i2c_lines_->drain(upto, [&](int wire, Time t, int level) {
        vcd_->change(wire == I2cLines::kScl ? scl : sda, t, level);
    });
    vcd_->flush(upto);
}

void Session::on_i2c_record(const sim::I2cRecord &r) {
    if (i2c_lines_) i2c_lines_->record(r);
    if (!timeline_.shows(Detail::Verbose)) return;
    // A transfer is complete once the next one has begun or the bus is idle.
    if (r.kind == sim::I2cRecord::Kind::Start) {
        if (i2c_open_) i2c_done_.emplace_back(i2c_start_, i2c_text_);
        i2c_text_.clear();
        i2c_start_ = r.start;
        i2c_open_ = true;
    } else if (!i2c_open_) {
        return;
    }
    i2c_text_ += sim::I2cBus::record_text(r);
    if (r.kind == sim::I2cRecord::Kind::Stop) {
        i2c_done_.emplace_back(i2c_start_, i2c_text_);
        i2c_open_ = false;
    }
}

void Session::advance_to(Time t) {
    for (;;) {
        if (!agenda_.empty() && agenda_.begin()->first.first <= now()) {
            auto fn = std::move(agenda_.begin()->second);
            agenda_.erase(agenda_.begin());
            fn();
            collect();
            decide(false);
            continue;
        }
        if (now() >= t) break;
        run_chunk(std::min(t, next_due()));
    }
    collect();
    decide(false);
}

void Session::finish() {
    Time until = now();
    for (const Active &a : active_) until = std::max(until, a.deadline);
    for (auto &[k, fn] : agenda_) until = std::max(until, k.first);
    advance_to(until);
    // A step past the deadlines, so that what ends at them is seen.
    advance_to(now() + kChunk);
    collect();
    decide(true);
}

void Session::pass_over_before(Time t) {
    for (auto &[n, p] : procs_)
        while (p->consumed < p->deliveries.size() && p->deliveries[p->consumed].time < t)
            ++p->consumed;
    while (!receiver_pending_.empty() && receiver_pending_.front().time < t)
        receiver_pending_.pop_front();
}

void Session::shut_down() {
    if (shut_) return;
    shut_ = true;
    // After a board reset nothing runs any more: there is nothing to end.
    const bool halted = term_->kernel().halted();
    // End every call in progress the way a user would: a signal.
    for (auto &[n, p] : procs_) {
        if (halted) break;
        p->queue.clear();
        if (p->p->busy()) p->p->signal(9);
    }
    if (!halted)
        term_->run_until(
            [this] {
                for (auto &[n, p] : procs_)
                    if (p->p->busy()) return false;
                return true;
            },
            sim::seconds(1));
    for (auto &[n, p] : procs_) {
        if (halted || p->open_fds.empty()) continue;
        Proc *pp = p.get();
        auto c = pp->p->start_program([this, pp](sim::Call &) {
            for (int fd : pp->open_fds) term_->kernel().vfs().close(pp->p->task(), fd);
            pp->open_fds.clear();
            pp->fd = -1;
        });
        pp->p->wait(c, sim::seconds(1));
    }
    collect();
    bool reset_in_unload = false;
    if (term_->loaded()) {
        const int r = term_->unload();
        collect();
        // An armed watchdog may expire while the module unloads (nothing
        // disarms it): the board resets and the unload never returns.
        reset_in_unload = term_->kernel().halted();
        if (reset_in_unload) {
            note(now(), Detail::Normal, "the board was reset while the module unloaded");
        } else {
            note(now(), Detail::Normal, "module unloaded: " + describe_errno(r));
            if (r != 0)
                failures_.push_back({{0, 0},
                                     "(module unload)",
                                     "the module to unload",
                                     "unload returned " + describe_errno(r),
                                     now()});
        }
    }
    for (const std::string &e : term_->errors()) {
        if (reset_in_unload && e == "module unload did not return within the deadline") continue;
        failures_.push_back({{0, 0}, "(virtual terminal)", "no model error", e, now()});
        note(now(), Detail::Quiet, "model error: " + e);
    }
    std::vector<WiegandAnalyser::Change> ch;
    std::vector<WiegandAnalyser::Frame> fr;
    wieg_out_->poll(now(), true, ch, fr);
    wieg_in_->poll(now(), true, ch, fr);
    timeline_.flush_all();
    if (vcd_) {
        i2c_lines_->close();
        stream_trace(sim::kNever);
        vcd_->finish(now());
        vcd_.reset();
    }
}

// ---- statements ------------------------------------------------------------------------

void Session::fail(const Statement &st, const std::string &expected, const std::string &instead,
                   Time when) {
    failures_.push_back({st.pos, st.text, expected, instead, when});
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
    const Statement *sp = &st;
    std::visit(
        [&](const auto &a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Advance> || std::is_same_v<T, BoardOption>) {
                // Board options were applied at power-on.
            } else if constexpr (std::is_same_v<T, ProcessDecl>) {
                auto p = std::make_unique<Proc>();
                p->name = a.name;
                p->p = &term_->spawn(a.uid, a.name);
                note(now(), Detail::Verbose,
                     "process " + a.name + " started, uid " + std::to_string(a.uid) + ", pid " +
                         std::to_string(p->p->pid()));
                procs_[a.name] = std::move(p);
            } else if constexpr (std::is_same_v<T, BounceDefault>) {
                bounce_default_ = a.on;
            } else if constexpr (std::is_same_v<T, KeyPress>) {
                key_down(a.keys, bounce_for(a.bounce), st);
            } else if constexpr (std::is_same_v<T, KeyRelease>) {
                std::string keys = a.keys;
                if (keys.empty())
                    for (char k : keys_down_) keys.push_back(k);
                key_up(keys, bounce_for(a.bounce), st);
            } else if constexpr (std::is_same_v<T, KeyHold>) {
                const bool b = bounce_for(a.bounce);
                key_down(a.keys, b, st);
                const std::string keys = a.keys;
                schedule(now() + a.duration, [this, keys, b, sp] { key_up(keys, b, *sp); });
            } else if constexpr (std::is_same_v<T, KeyType>) {
                const bool b = bounce_for(a.bounce);
                Time t = now();
                for (char k : a.keys) {
                    const std::string key(1, k);
                    schedule(t, [this, key, b, sp] { key_down(key, b, *sp); });
                    schedule(t + a.hold, [this, key, b, sp] { key_up(key, b, *sp); });
                    t += a.hold + a.gap;
                }
            } else if constexpr (std::is_same_v<T, SetLine>) {
                if (expander_pin_of(a.line)) {
                    fail(st, "to set " + a.line,
                         "the expander drives its own pins; press keys instead", now());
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
            } else if constexpr (std::is_same_v<T, PresentCard>) {
                const std::string bits = a.card.encode();
                try {
                    if (!devices_->reader_plugged())
                        note(now(), Detail::Normal,
                             "card reader plugged in on the Wiegand input (its lines idle high)");
                    devices_->present_card(bits, a.pulse, a.interval, a.jitter);
                    std::string timing;
                    if (a.pulse) timing += " pulse " + format_time(*a.pulse);
                    if (a.interval) timing += " interval " + format_time(*a.interval);
                    if (a.jitter) timing += " jitter " + format_time(*a.jitter);
                    note(now(), Detail::Normal,
                         "card presented: " + a.card.describe() + timing + " [" + bits + "]");
                } catch (const std::exception &u) {
                    fail(st, "to present card " + a.card.describe(), u.what(), now());
                }
            } else if constexpr (std::is_same_v<T, IntercomId>) {
                try {
                    devices_->send_intercom_id(a.id, a.repeat);
                    note(now(), Detail::Normal,
                         "intercom sends caller ID " + std::to_string(a.id) +
                             (a.repeat ? ", " + std::to_string(*a.repeat) + " frames" : ""));
                } catch (const std::exception &u) {
                    fail(st, "to send intercom ID " + std::to_string(a.id), u.what(), now());
                }
            } else if constexpr (std::is_same_v<T, InjectFault>) {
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
                                what = "I2C read bytes corrupted at random, chance " +
                                       std::to_string(*a.rate);
                            } else {
                                devices_->corrupt_i2c_bytes(a.count);
                                what = "a read byte corrupted in each of the next " +
                                       std::to_string(a.count) + " I2C transfer(s)";
                            }
                            break;
                        case InjectFault::Kind::StuckBus:
                            devices_->stick_i2c_bus(a.duration);
                            what =
                                "I2C bus stuck" +
                                (a.duration ? " for " + format_time(*a.duration) : std::string());
                            break;
                        case InjectFault::Kind::Clear:
                            devices_->clear_faults();
                            what = "faults cleared";
                            break;
                    }
                    note(now(), Detail::Normal, "fault: " + what);
                } catch (const std::exception &u) {
                    fail(st, "to inject the fault", u.what(), now());
                }
            } else if constexpr (std::is_same_v<T, Replay>) {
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
                } catch (const Unavailable &u) {
                    fail(st, "to replay " + a.path, u.what(), now());
                } catch (const std::exception &e) {
                    fail(st, "to replay " + a.path, e.what(), now());
                }
            } else if constexpr (std::is_same_v<T, ProcCall>) {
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
                             (busy ? ""
                                   : " (no call in progress: it stays pending for the next one)"));
                    return;
                }
                submit(p, a, st);
            } else if constexpr (std::is_same_v<T, Expect>) {
                Active act;
                act.st = sp;
                act.e = a;
                act.start = due;
                // The parser keeps windows inside simulated time; the shell's
                // statements come through it too, so this only saturates.
                if (__builtin_add_overflow(due, a.window.value_or(0), &act.deadline))
                    act.deadline = sim::kNever;
                if (a.kind == Expect::Kind::Returns) {
                    Proc &p = *procs_.at(a.proc);
                    if (!p.calls.empty()) {
                        act.call_index = p.calls.size() - 1;
                        act.has_call = true;
                    }
                }
                ++total_;
                active_.push_back(std::move(act));
            }
        },
        st.action);
    // What the statement set going and takes no time (a call that does not
    // block, an interrupt it raised) happens before the next statement.
    term_->run_for(0);
    collect();
    decide(false);
}

// ---- processes -------------------------------------------------------------------------

void Session::submit(Proc &p, const ProcCall &c, const Statement &) {
    p.calls.push_back({p.name + " " + describe(c), now()});
    p.queue.emplace_back(c, p.calls.size() - 1);
    if (p.worker) {
        note(now(), Detail::Verbose,
             p.name + " " + describe(c) + ": waits until the call in progress returns");
        return;
    }
    start_worker(p);
}

void Session::start_worker(Proc &p) {
    p.worker = true;
    Proc *pp = &p;
    p.p->start_program([this, pp](sim::Call &) {
        while (!pp->queue.empty()) {
            auto [c, idx] = pp->queue.front();
            pp->queue.pop_front();
            run_call(*pp, c, idx);
        }
        pp->worker = false;
    });
}

void Session::run_call(Proc &p, const ProcCall &c, std::size_t index) {
    sim::Kernel &k = term_->kernel();
    sim::Task &task = p.p->task();
    long r = 0;
    const auto read_once = [&] {
        const long n = k.vfs().read(task, p.fd, sim::Process::kBuffer, c.count);
        delivered(p, n, n > 0 ? p.p->peek(sim::Process::kBuffer, static_cast<std::size_t>(n)) : "");
        return n;
    };
    switch (c.op) {
        case ProcCall::Op::Open:
            r = k.vfs().open(task, c.path, sim::Process::O_RDWR);
            if (r >= 0) {
                p.fd = static_cast<int>(r);
                p.open_fds.insert(p.fd);
            }
            break;
        case ProcCall::Op::Read:
            r = read_once();
            break;
        case ProcCall::Op::ReadLoop:
            note(k.now(), Detail::Verbose, p.name + " reads in a loop");
            do r = read_once();
            while (r >= 0);
            break;
        case ProcCall::Op::Write:
            p.p->poke(sim::Process::kBuffer, c.bytes);
            r = k.vfs().write(task, p.fd, sim::Process::kBuffer, c.bytes.size());
            break;
        case ProcCall::Op::Ioctl:
            r = k.vfs().ioctl(task, p.fd, c.cmd, c.arg);
            break;
        case ProcCall::Op::Close:
            r = k.vfs().close(task, p.fd);
            if (r == 0) {
                p.open_fds.erase(p.fd);
                p.fd = p.open_fds.empty() ? -1 : *p.open_fds.rbegin();
            }
            break;
        case ProcCall::Op::Signal:
            break;
    }
    // Signals are taken on the way back to user space.
    task.ts.pending = {};
    recalc_sigpending(&task.ts);
    CallRecord &rec = p.calls[index];
    rec.done = true;
    rec.finished = k.now();
    rec.result = r;
    if (c.op != ProcCall::Op::Read && c.op != ProcCall::Op::ReadLoop)
        note(k.now(), Detail::Normal, p.name + " " + describe(c) + " = " + describe_errno(r));
}

std::string Session::show_frame(const std::string &bits) const {
    return "[" + bits + "] (" + decode_card(bits).describe(bits.size()) + ")";
}

void Session::delivered(Proc &p, long result, const std::string &data) {
    const Time t = term_->now();
    if (result < 0) {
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
        p.deliveries.push_back({Delivery::Kind::Event, t, data, result});
        note(t, Detail::Normal, p.name + " read " + quote(data));
        return;
    }
    p.deliveries.push_back({Delivery::Kind::Other, t, data, result});
    note(t, Detail::Normal, p.name + " read " + std::to_string(result) + " bytes " + quote(data));
}

// ---- collecting the record ---------------------------------------------------------------

void Session::collect() {
    sim::Gpio &g = term_->soc().gpio;
    // The two lines of a Wiegand pair go to their analyser merged in time order.
    std::vector<std::tuple<Time, int, int>> out_edges, in_edges;  // time, line, level
    for (const BoardLine &l : board_line_pins()) {
        const sim::LevelHistory &h = g.levels(l.pin);
        std::size_t &seen = seen_[l.pin];
        for (; seen < h.total(); ++seen) {
            const sim::LevelChange &c = h.at(seen);
            if (l.pin == kWiegOut0 || l.pin == kWiegOut1)
                out_edges.emplace_back(c.time, l.pin == kWiegOut1, c.level);
            if (l.pin == kWiegIn0 || l.pin == kWiegIn1)
                in_edges.emplace_back(c.time, l.pin == kWiegIn1, c.level);
            const Detail d =
                busy_line(l.pin) || wiegand_line(l.pin) ? Detail::Verbose : Detail::Normal;
            note(c.time, d, line_label(l.pin) + " " + std::to_string(c.level));
        }
    }
    for (auto [edges, a] :
         {std::pair{&out_edges, wieg_out_.get()}, std::pair{&in_edges, wieg_in_.get()}}) {
        std::stable_sort(edges->begin(), edges->end(), [](const auto &x, const auto &y) {
            return std::get<0>(x) < std::get<0>(y);
        });
        for (const auto &[t, line, level] : *edges) a->edge(line, t, level);
    }
    const auto analyse = [&](WiegandAnalyser &a, PinId d0, PinId d1, const char *what) {
        std::vector<WiegandAnalyser::Change> changes;
        std::vector<WiegandAnalyser::Frame> frames;
        a.poll(now(), false, changes, frames);
        if (!timeline_.shows(Detail::Verbose))
            for (const auto &c : changes)
                note(c.time, Detail::Normal,
                     line_label(c.line ? d1 : d0) + " " + std::to_string(c.level));
        // Measured times, to the microsecond.
        const auto us = [](Time t) { return format_time((t + 500) / 1000 * 1000); };
        for (const auto &f : frames) {
            std::string timing = us(f.min_width);
            if (f.max_width != f.min_width) timing += "-" + us(f.max_width);
            timing += " pulses";
            if (f.interval) timing += " every " + us(f.interval);
            note(f.end, Detail::Normal,
                 std::string(what) + " " + show_frame(f.bits) + ", " + timing);
        }
    };
    analyse(*wieg_out_, kWiegOut0, kWiegOut1, "Wiegand output lines carried");
    analyse(*wieg_in_, kWiegIn0, kWiegIn1, "Wiegand input lines carried");

    // The expander's pins: RF power and indicators are outputs a person
    // watches; rows and columns change at every scan.
    const sim::Pca9535 &x = term_->board().expander;
    for (unsigned p = 0; p < 16; ++p) {
        const sim::LevelHistory &h = x.levels(p / 8, p % 8);
        const bool watched = p == 0 || p == 2 || p == 3;
        for (; exp_seen_[p] < h.total(); ++exp_seen_[p])
            note(h.at(exp_seen_[p]).time, watched ? Detail::Normal : Detail::Verbose,
                 std::string("expander ") + expander_pin_name(p) + " " +
                     std::to_string(h.at(exp_seen_[p]).level));
    }
    for (const auto &[at, text] : i2c_done_) note(at, Detail::Verbose, "i2c " + text);
    i2c_done_.clear();

    const auto &log = term_->log();
    for (; log_seen_ < log.size(); ++log_seen_)
        note(log[log_seen_].time, Detail::Normal,
             "log " + quote(strip_line_end(log[log_seen_].text)));
    const auto &lcd = term_->lcd_calls();
    for (; lcd_seen_ < lcd.size(); ++lcd_seen_) {
        const sim::LcdCall &c = lcd[lcd_seen_];
        std::string s = "lcd " + c.entry;
        if (c.entry == "write") {
            char buf[32];
            std::snprintf(buf, sizeof buf, " 0x%02X 0x%02X", c.first & 0xFF, c.second & 0xFF);
            s += buf;
        }
        note(c.time, c.entry == "waitvsync" ? Detail::Verbose : Detail::Normal, s);
    }
    // Each record is looked at only where it has grown: a long run collects
    // every 20 ms of simulated time.
    try {
        for (const std::size_t frames = devices_->receiver_frame_count(); receiver_seen_ < frames;
             ++receiver_seen_) {
            const std::optional<ReceivedFrame> f = devices_->receiver_frame(receiver_seen_);
            if (!f) continue;
            note(f->time, Detail::Normal, "Wiegand receiver got " + show_frame(f->bits));
            receiver_pending_.push_back(*f);
        }
    } catch (const Unavailable &) {
    }
    try {
        const std::size_t bells = devices_->bell_count();
        for (; bell_seen_ < bells; ++bell_seen_) {
            const BellHeard b = devices_->bell(bell_seen_);
            note(b.start, Detail::Normal, "bell rings: " + b.what);
        }
        for (; bell_ended_ < bells; ++bell_ended_) {
            const BellHeard b = devices_->bell(bell_ended_);
            if (b.ringing) break;
            note(b.end, Detail::Normal,
                 "bell " + b.what + " ended after " +
                     format_time((b.end - b.start + 500) / 1000 * 1000));
        }
    } catch (const Unavailable &) {
    }
    try {
        const auto resets =
            term_->resets().size() > reset_seen_ ? devices_->resets() : std::vector<ResetSeen>{};
        for (; reset_seen_ < resets.size(); ++reset_seen_)
            note(resets[reset_seen_].time, Detail::Quiet,
                 "BOARD RESET: " + resets[reset_seen_].cause);
    } catch (const Unavailable &) {
    }
}

// ---- expectations -------------------------------------------------------------------------

void Session::decide(bool final) {
    for (auto it = active_.begin(); it != active_.end();) {
        Outcome o;
        try {
            o = evaluate(*it, final);
        } catch (const Unavailable &u) {
            o = {Verdict::Fail, now(), u.what()};
        } catch (const sim::NotRetained &u) {
            o = {Verdict::Fail, now(), u.what()};
        }
        if (o.v == Verdict::Pending) {
            ++it;
            continue;
        }
        const Statement &st = *it->st;
        const Time when = std::max(o.when, it->start);
        if (o.v == Verdict::Pass) {
            ++passed_;
            note(when, Detail::Normal, "ok: line " + std::to_string(st.pos.line) + ": " + st.text);
        } else {
            std::string expected = describe(it->e);
            if (it->e.window) expected += " (by " + at_text(it->deadline) + ")";
            fail(st, expected, o.instead, when);
        }
        it = active_.erase(it);
    }
}

Session::Outcome Session::evaluate_reads(Active &a, Proc &p, bool final) {
    const Expect &e = a.e;
    const bool due = final || now() >= a.deadline;
    const auto show = [&](const Delivery &d) {
        switch (d.kind) {
            case Delivery::Kind::Event:
                return quote(d.text);
            case Delivery::Kind::Frame:
                return "the frame " + show_frame(d.text);
            case Delivery::Kind::Error:
                return "an error, " + describe_errno(d.result);
            case Delivery::Kind::Other:
                return std::to_string(d.result) + " bytes " + quote(d.text);
        }
        return std::string("?");
    };
    const auto matches = [&](const Delivery &d, std::size_t k) {
        switch (e.kind) {
            case Expect::Kind::ReadEvents:
                return d.kind == Delivery::Kind::Event && d.text[0] == e.text[k];
            case Expect::Kind::ReadFrame:
                return d.kind == Delivery::Kind::Frame && d.text == e.text;
            case Expect::Kind::ReadCard:
                return d.kind == Delivery::Kind::Frame && card_matches(*e.card, d.text);
            case Expect::Kind::ReadError:
                return d.kind == Delivery::Kind::Error && d.result == e.value;
            default:
                return true;  // ReadAny
        }
    };
    const std::string reading = p.p->busy() ? "" : " (" + p.name + " had no read in progress)";
    if (e.negated) {
        for (std::size_t i = p.consumed; i < p.deliveries.size(); ++i) {
            const Delivery &d = p.deliveries[i];
            if (d.time < a.start || d.time > a.deadline) continue;
            bool m = false;
            if (e.kind == Expect::Kind::ReadEvents) {
                m = d.kind == Delivery::Kind::Event && e.text.find(d.text[0]) != std::string::npos;
            } else {
                m = matches(d, 0);
            }
            if (m)
                return {Verdict::Fail, d.time,
                        p.name + " read " + show(d) + " at " + at_text(d.time)};
        }
        return due ? Outcome{Verdict::Pass, a.deadline, ""} : Outcome{};
    }
    const std::size_t need = e.kind == Expect::Kind::ReadEvents ? e.text.size() : 1;
    while (a.matched < need && p.consumed < p.deliveries.size()) {
        const Delivery &d = p.deliveries[p.consumed];
        if (d.time > a.deadline) break;
        ++p.consumed;
        if (!matches(d, a.matched)) {
            std::string got = e.kind == Expect::Kind::ReadEvents && a.matched > 0
                                  ? "after " + quote(e.text.substr(0, a.matched)) + ", "
                                  : "";
            return {Verdict::Fail, d.time,
                    got + p.name + " read " + show(d) + " at " + at_text(d.time)};
        }
        ++a.matched;
        if (a.matched == need) return {Verdict::Pass, d.time, ""};
    }
    if (!due) return {};
    if (a.matched > 0)
        return {Verdict::Fail, a.deadline,
                p.name + " read only " + quote(e.text.substr(0, a.matched)) + reading};
    return {Verdict::Fail, a.deadline, p.name + " read nothing" + reading};
}

Session::Outcome Session::evaluate(Active &a, bool final) {
    const Expect &e = a.e;
    const Time upto = std::min(now(), a.deadline);
    const bool due = final || now() >= a.deadline;
    switch (e.kind) {
        case Expect::Kind::ReadEvents:
        case Expect::Kind::ReadFrame:
        case Expect::Kind::ReadCard:
        case Expect::Kind::ReadError:
        case Expect::Kind::ReadAny:
            return evaluate_reads(a, *procs_.at(e.proc), final);
        case Expect::Kind::Returns: {
            Proc &p = *procs_.at(e.proc);
            if (!a.has_call)
                return {Verdict::Fail, a.start, e.proc + " made no call before this line"};
            const CallRecord &r = p.calls[a.call_index];
            if (r.done && r.finished <= a.deadline) {
                const bool ok = r.result == e.value;
                if (ok != e.negated) return {Verdict::Pass, r.finished, ""};
                return {Verdict::Fail, r.finished,
                        r.what + " returned " + describe_errno(r.result) + " at " +
                            at_text(r.finished)};
            }
            if (!due) return {};
            return {Verdict::Fail, a.deadline,
                    r.what + " had not returned by " + at_text(a.deadline)};
        }
        case Expect::Kind::PinLevel:
        case Expect::Kind::PinStays: {
            const auto view = view_line(e.line);
            if (!view) return {Verdict::Fail, a.start, "this board has no line '" + e.line + "'"};
            const int want = e.level == Level::High ? 1 : 0;
            const sim::LevelHistory &h = *view->history;
            const std::string label = view->label;
            const bool stays = e.kind == Expect::Kind::PinStays;
            // "reaches" is the event looked for: the level (PinLevel), or leaving it (PinStays).
            std::optional<Time> reached;
            if (!a.started) {
                // Level at the window's start, then the changes inside it, each once.
                a.started = true;
                const int level = sim::level_at(h, a.start);
                a.next = h.dropped() + h.upper_bound(a.start);
                if (stays ? level != want : level == want) reached = a.start;
            }
            for (; !reached && a.next < h.total() && h.at(a.next).time <= upto; ++a.next)
                if (stays ? h.at(a.next).level != want : h.at(a.next).level == want)
                    reached = h.at(a.next).time;
            const bool positive = !e.negated;
            if (stays) {
                // Positive "stays": fails when it leaves the level.
                if (reached) {
                    if (positive)
                        return {Verdict::Fail, *reached,
                                label + " was " + std::to_string(1 - want) + " at " +
                                    at_text(*reached)};
                    return {Verdict::Pass, *reached, ""};
                }
                if (!due) return {};
                if (positive) return {Verdict::Pass, a.deadline, ""};
                return {Verdict::Fail, a.deadline, label + " stayed " + std::to_string(want)};
            }
            if (reached) {
                if (!e.negated) return {Verdict::Pass, *reached, ""};
                return {Verdict::Fail, *reached,
                        label + " was " + std::to_string(want) + " at " + at_text(*reached)};
            }
            if (!due) return {};
            if (e.negated) return {Verdict::Pass, a.deadline, ""};
            return {Verdict::Fail, a.deadline,
                    label + " was " + std::to_string(view->level) +
                        (h.total() > 1 ? " (last change at " + at_text(h.back().time) + ")"
                                       : " (never changed)")};
        }
        case Expect::Kind::Pulse: {
            const auto view = view_line(e.line);
            if (!view) return {Verdict::Fail, a.start, "this board has no line '" + e.line + "'"};
            // A pulse: the line leaves a level and comes back, both inside the
            // window; without a polarity either way counts.
            const sim::LevelHistory &h = *view->history;
            if (!a.started) {
                a.started = true;
                h.require(a.start);
                a.next = h.dropped() + h.lower_bound(a.start);
            }
            const Time tol = e.tolerance.value_or(
                e.width ? std::max<Time>(sim::microseconds(1), *e.width / 50) : 0);
            for (; a.next + 1 < h.total() && h.at(a.next + 1).time <= upto; ++a.next) {
                if (a.next == 0) continue;  // the power-on level is no change
                const sim::LevelChange &c = h.at(a.next), &back = h.at(a.next + 1);
                if (e.polarity && c.level != (*e.polarity == Level::High ? 1 : 0)) continue;
                const Time t1 = c.time, width = back.time - t1;
                const bool ok = !e.width || (width >= *e.width - tol && width <= *e.width + tol);
                const std::string what = std::string(c.level ? "high" : "low") + " pulse of " +
                                         format_time(width) + " at " + at_text(t1);
                if (ok) {
                    if (e.negated) return {Verdict::Fail, t1, "a " + what};
                    return {Verdict::Pass, back.time, ""};
                }
                if (a.seen.size() < 3) a.seen.push_back(what);
            }
            if (!due) return {};
            if (e.negated) return {Verdict::Pass, a.deadline, ""};
            std::string s = "no such pulse on " + view->label;
            if (!a.seen.empty()) {
                s += "; seen:";
                for (std::size_t k = 0; k < a.seen.size(); ++k) s += (k ? ", " : " ") + a.seen[k];
            }
            return {Verdict::Fail, a.deadline, s};
        }
        case Expect::Kind::ReceiverFrame:
        case Expect::Kind::ReceiverCard:
        case Expect::Kind::ReceiverAny: {
            // Frames no expectation has consumed yet, oldest first.
            auto &frames = receiver_pending_;
            const auto m = [&](const ReceivedFrame &f) {
                if (e.kind == Expect::Kind::ReceiverFrame) return f.bits == e.text;
                if (e.kind == Expect::Kind::ReceiverCard) return card_matches(*e.card, f.bits);
                return true;
            };
            if (e.negated) {
                for (const ReceivedFrame &f : frames)
                    if (f.time >= a.start && f.time <= a.deadline && m(f))
                        return {
                            Verdict::Fail, f.time,
                            "the receiver got " + show_frame(f.bits) + " at " + at_text(f.time)};
                return due ? Outcome{Verdict::Pass, a.deadline, ""} : Outcome{};
            }
            if (!frames.empty() && frames.front().time <= a.deadline) {
                const ReceivedFrame f = frames.front();
                frames.pop_front();
                if (m(f)) return {Verdict::Pass, f.time, ""};
                return {Verdict::Fail, f.time,
                        "the receiver got " + show_frame(f.bits) + " at " + at_text(f.time)};
            }
            return due ? Outcome{Verdict::Fail, a.deadline, "the receiver got nothing"} : Outcome{};
        }
        case Expect::Kind::Bell:
        case Expect::Kind::Reset:
        case Expect::Kind::Log:
        case Expect::Kind::Lcd: {
            // Happenings with a time and a text; the first in the window
            // decides. Each is looked at once: a.next is the next to look at.
            std::optional<std::pair<Time, std::string>> hit;
            const auto saw = [&](Time t, const std::string &what) {
                if (a.seen.size() < 3)
                    a.seen.push_back(what + " at " + at_text(t));
                else
                    ++a.seen_more;
            };
            if (e.kind == Expect::Kind::Bell) {
                if (!a.started) {
                    a.started = true;
                    a.next = term_->board().bell_probe().tones_dropped();
                }
                for (; !hit && a.next < devices_->bell_count(); ++a.next) {
                    const BellHeard b = devices_->bell(a.next);
                    if (b.start > upto) break;
                    if (b.start >= a.start)
                        hit = {b.start, "a bell (" + b.what + ") at " + at_text(b.start)};
                }
            } else if (e.kind == Expect::Kind::Reset) {
                for (const auto &r : devices_->resets())
                    if (r.time >= a.start && r.time <= upto) {
                        hit = {r.time, "a reset (" + r.cause + ") at " + at_text(r.time)};
                        break;
                    }
            } else if (e.kind == Expect::Kind::Log) {
                const auto &log = term_->log();
                if (!a.started) {
                    a.started = true;
                    a.next = first_at_or_after(log, a.start);
                }
                for (; !hit && a.next < log.size() && log[a.next].time <= upto; ++a.next) {
                    const auto &l = log[a.next];
                    const std::string text = strip_line_end(l.text);
                    const bool m =
                        e.containing ? text.find(e.text) != std::string::npos : text == e.text;
                    if (m)
                        hit = {l.time, "log " + quote(text) + " at " + at_text(l.time)};
                    else
                        saw(l.time, quote(text));
                }
            } else {
                const auto &lcd = term_->lcd_calls();
                if (!a.started) {
                    a.started = true;
                    a.next = first_at_or_after(lcd, a.start);
                }
                for (; !hit && a.next < lcd.size() && lcd[a.next].time <= upto; ++a.next) {
                    const auto &c = lcd[a.next];
                    if (c.entry == "waitvsync") continue;
                    const bool m = c.entry == e.text &&
                                   (e.text != "write" || ((c.first & 0xFF) == e.lcd_first &&
                                                          (c.second & 0xFF) == e.lcd_second));
                    std::string s = "lcd " + c.entry;
                    if (c.entry == "write")
                        s += " " + std::to_string(c.first & 0xFF) + " " +
                             std::to_string(c.second & 0xFF);
                    if (m)
                        hit = {c.time, s + " at " + at_text(c.time)};
                    else
                        saw(c.time, s);
                }
            }
            if (hit) {
                if (e.negated) return {Verdict::Fail, hit->first, hit->second};
                return {Verdict::Pass, hit->first, ""};
            }
            if (!due) return {};
            if (e.negated) return {Verdict::Pass, a.deadline, ""};
            std::string s = "there was none";
            if (!a.seen.empty()) {
                s = e.kind == Expect::Kind::Log ? "the log had" : "the LCD saw";
                for (std::size_t k = 0; k < a.seen.size(); ++k) s += (k ? ", " : " ") + a.seen[k];
                if (a.seen_more > 0) s += " and " + std::to_string(a.seen_more) + " more";
            }
            return {Verdict::Fail, a.deadline, s};
        }
    }
    return {};
}

// ---- trace and status ----------------------------------------------------------------------

std::vector<std::string> Session::trace_names() const {
    std::vector<std::string> names;
    for (const BoardLine &l : board_line_pins()) {
        const std::string name = term_->board().name_of(l.pin);
        names.push_back(name == sim::pin_name(l.pin) ? l.name : name);
    }
    for (unsigned p = 0; p < 16; ++p) names.push_back(expander_pin_name(p));
    return names;
}

std::vector<VcdSignal> Session::trace() const {
    return trace_of([](const auto &record) -> const auto & {
        if (record.dropped() > 0)
            throw sim::NotRetained("the trace needs every record since power-on, and " +
                                   record.name() + " no longer has it all");
        return record.entries();
    });
}

std::vector<VcdSignal> Session::recent_trace() const {
    return trace_of([](const auto &record) -> const auto & { return record.entries(); });
}

template <typename Entries>
std::vector<VcdSignal> Session::trace_of(const Entries &entries) const {
    const sim::Gpio &g = term_->soc().gpio;
    entries(term_->soc().i2c.retained());
    // SCL and SDA come from the bus record: the GPIO model has no level for
    // a pin in its I2C function.
    const I2cWaveform wave = i2c_waveform(devices_->i2c_transfers());
    const std::vector<std::string> names = trace_names();
    std::vector<VcdSignal> out;
    for (const BoardLine &l : board_line_pins()) {
        VcdSignal s{names[out.size()], entries(g.levels(l.pin))};
        if (l.pin == kScl) s.changes = wave.scl;
        if (l.pin == kSda) s.changes = wave.sda;
        out.push_back(std::move(s));
    }
    const sim::Pca9535 &x = term_->board().expander;
    for (unsigned p = 0; p < 16; ++p)
        out.push_back({names[out.size()], entries(x.levels(p / 8, p % 8))});
    return out;
}

std::string Session::status() const {
    std::ostringstream o;
    const sim::Gpio &g = term_->soc().gpio;
    o << "time " << at_text(now()) << ", module " << (term_->loaded() ? "loaded" : "not loaded")
      << "\n";
    const auto show = [&](const char *title, std::initializer_list<PinId> pins) {
        o << title << ":";
        for (PinId p : pins) o << " " << line_label(p) << "=" << g.level(p);
        o << "\n";
    };
    show("outputs", {{6, 0}, {3, 9}, {6, 4}, {3, 10}, {3, 11}, {3, 12}, {3, 14}, {3, 15}, {6, 12}});
    show("Wiegand output lines", {{1, 0}, {1, 1}});
    show("USB power", {{6, 14}, {6, 15}});
    o << "RF: " << line_label({7, 10}) << "=" << g.level({7, 10})
      << (g.level({7, 10}) ? " (RF off)" : " (RF on)") << "\n";
    {
        const sim::Board &b = term_->board();
        char buf[128];
        std::snprintf(buf, sizeof buf, "keypad expander: indicators 0x%02X, RF module power %s%s",
                      b.indicators(), b.rf_power() ? "on" : "off",
                      b.expander.absent() ? " (absent: fault injected)" : "");
        o << buf << "\n";
    }
    show("bell", {{3, 8}, {3, 13}});
    try {
        o << "bell probe: " << devices_->bell_count() << " bell(s) heard\n";
    } catch (const Unavailable &u) {
        o << "bell probe: " << u.what() << "\n";
    }
    {
        const sim::Watchdog &w = term_->soc().wdt;
        o << "watchdog: ";
        if (!term_->resets().empty())
            o << "reset the board at " << at_text(term_->resets().front());
        else if (w.enabled())
            o << "armed, expires at " << at_text(w.expiry());
        else
            o << "not armed";
        o << "\n";
    }
    show("inputs", {{5, 1}, {6, 9}, {6, 10}, {5, 3}, {5, 5}, {5, 2}});
    for (auto &[n, p] : procs_) {
        o << "process " << n << " (uid " << p->p->uid()
          << "): " << (p->p->busy() ? "in a system call" : "idle") << ", fd " << p->fd;
        std::string last;
        const std::size_t from = p->deliveries.size() > 8 ? p->deliveries.size() - 8 : 0;
        for (std::size_t i = from; i < p->deliveries.size(); ++i) {
            const Delivery &d = p->deliveries[i];
            last += " ";
            last += d.kind == Delivery::Kind::Event   ? quote(d.text)
                    : d.kind == Delivery::Kind::Frame ? "[" + d.text + "]"
                                                      : describe_errno(d.result);
        }
        o << (last.empty() ? ", nothing read" : ", last read:" + last) << "\n";
    }
    return o.str();
}

}  // namespace tz2sim
