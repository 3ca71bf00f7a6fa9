#include "session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <sstream>
#include <tuple>

#include "i2c_trace.h"
#include "reader.h"
#include "time_text.h"

namespace tz2sim {

namespace {

// Lines are held back this long before they are written, so that pulses and
// frames, which are recognised a little after they begin, take their place.
constexpr Time kHoldBack = sim::milliseconds(100);
// The simulation runs in steps of at most this, between looks at the record.
constexpr Time kChunk = sim::milliseconds(20);

using sim::wiring::pin;
constexpr PinId kWiegOut0 = pin("WIEG_OUT_D0"), kWiegOut1 = pin("WIEG_OUT_D1");
constexpr PinId kWiegIn0 = pin("XIN0"), kWiegIn1 = pin("XIN1");
constexpr PinId kScl = pin("I2C_SCL"), kSda = pin("I2C_SDA");

// Lines whose every change is shown only in verbose mode: they change too often
// to read one by one, and other lines of the timeline say what they carried.
bool busy_line(PinId p) {
    return p == pin("BELL_TONE") || p == pin("ITC_DATA") || p == pin("KEYPAD_INT");
}
bool wiegand_line(PinId p) {
    return p == kWiegOut0 || p == kWiegOut1 || p == kWiegIn0 || p == kWiegIn1;
}

}  // namespace

const char *expander_pin_name(unsigned pin);

std::string strip_line_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

const std::vector<BoardLine> &board_line_pins() {
    // Every GPIO line the module or the board uses, in the wiring table's order.
    static const std::vector<BoardLine> lines = [] {
        std::vector<BoardLine> v;
        for (const sim::WiredLine &l : sim::wiring::kLines)
            if (!l.on_expander) v.push_back({l.pin, l.name, l.description});
        return v;
    }();
    return lines;
}

const char *expander_pin_name(unsigned pin) {
    return sim::wiring::at(sim::expander_pin(pin)).name;
}

// ---- construction ------------------------------------------------------------------

Session::Session(SessionConfig config)
    : cfg_(std::move(config)), timeline_(cfg_.sink, cfg_.detail, cfg_.leveled_sink) {
    sim::Terminal::Options o = sim::Terminal::Options::from_environment();
    o.seed = cfg_.seed;
    o.jiffies_start = cfg_.jiffies_start;
    if (!cfg_.module_path.empty()) o.module_path = cfg_.module_path;
    if (!cfg_.cpu.empty()) o.cpu = cfg_.cpu == "arm" ? sim::Terminal::Cpu::Arm : sim::Terminal::Cpu::Host;
    term_ = std::make_unique<sim::Terminal>(o);
    // The session takes what it reports as the run goes; the terminal keeps
    // only what the expectations still look at (see move_mark()).
    if (!cfg_.keep_all) term_->set_retention(sim::Retention::from_mark());
    timeline_.keep_recent(cfg_.timeline_recent);
    devices_ = std::make_unique<Devices>(*term_);
    if (cfg_.loopback) devices_->wire_loopback();
    if (cfg_.reader && !cfg_.loopback) devices_->plug_reader();
    const sim::Terminal &t = *term_;
    wieg_out_ = std::make_unique<WiegandAnalyser>(t.level(kWiegOut0), t.level(kWiegOut1));
    wieg_in_ = std::make_unique<WiegandAnalyser>(t.level(kWiegIn0), t.level(kWiegIn1));
    for (const BoardLine &l : board_line_pins()) seen_[l.pin] = t.levels(l.pin).size();
    for (unsigned p = 0; p < 16; ++p) exp_seen_[p] = t.levels(sim::expander_pin(p)).size();
    if (cfg_.vcd != nullptr) {
        i2c_lines_ = std::make_unique<I2cLines>();
        term_->on_i2c_clock_hold([this](Time t, bool held) { i2c_lines_->clock_held(t, held); });
        const std::vector<std::string> names = trace_names();
        vcd_ = std::make_unique<VcdStream>(*cfg_.vcd, names, cfg_.vcd_comment);
        if (cfg_.vcd_tap) vcd_->set_tap(cfg_.vcd_tap);
        vcd_seen_.assign(names.size(), 0);
    }
    if (cfg_.vcd != nullptr || timeline_.shows(Detail::Verbose))
        term_->on_i2c_record([this](const sim::I2cRecord &r) { on_i2c_record(r); });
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
    // What the terminal still does while it goes (a program ended, an
    // unload's transfers) is no longer the session's to report.
    closing_ = true;
    term_.reset();
}

int Session::load_module() {
    // The load's line changes make one summary line; --verbose shows each.
    std::vector<LoadChange> set_by_load;
    load_changes_ = &set_by_load;
    const int r = term_->load();
    // The load returns the error of the faulted step it stopped at.
    for (const auto &[step, result] : armed_load_faults_)
        if (r != 0 && r == result) coverage_.load_failures.insert(step);
    collect();
    load_changes_ = nullptr;
    if (!set_by_load.empty()) {
        // In the order the lines first changed, each with where it ended.
        std::stable_sort(set_by_load.begin(), set_by_load.end(),
                         [](const LoadChange &a, const LoadChange &b) { return a.first < b.first; });
        std::string text;
        for (const auto &[first, name, level] : set_by_load)
            text += (text.empty() ? "" : ", ") + name + " " + std::to_string(level);
        note(now(), Detail::Normal,
             "the load set " + std::to_string(set_by_load.size()) + " line" +
                 (set_by_load.size() == 1 ? "" : "s") + ": " + text);
    }
    note(now(), Detail::Normal, "module loaded: init_module returned " + describe_errno(r));
    return r;
}

bool Session::load() {
    const int r = load_module();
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

std::optional<int> Session::unload_module() {
    const std::size_t resets = term_->resets().size();
    const int r = term_->unload();
    collect();
    // An armed watchdog may expire while the module unloads (nothing
    // disarms it): the board resets and the unload never returns.
    if (term_->resets().size() != resets) {
        note(now(), Detail::Normal, "the board was reset while the module unloaded");
        return std::nullopt;
    }
    note(now(), Detail::Normal, "module unloaded: " + describe_errno(r));
    return r;
}

// ---- lines ---------------------------------------------------------------------------

std::optional<PinId> resolve_board_line(const std::string &name) {
    const auto r = sim::wiring::resolve(name);
    if (!r || r->on_expander) return std::nullopt;
    return r->pin;
}

std::optional<unsigned> expander_pin_of(const std::string &name) {
    const auto r = sim::wiring::resolve(name);
    if (!r || !r->on_expander) return std::nullopt;
    return r->xpin.index();
}

bool board_line_exists(const std::string &name) { return sim::wiring::resolve(name).has_value(); }

std::optional<PinId> Session::resolve_line(const std::string &name) const {
    return resolve_board_line(name);
}

std::optional<Session::LineView> Session::view_line(const std::string &name) const {
    if (auto x = expander_pin_of(name)) {
        const auto &h = term_->levels(sim::expander_pin(*x));
        return LineView{&h,
                        std::string(expander_pin_name(*x)) + " (expander port " +
                            std::to_string(*x / 8) + " bit " + std::to_string(*x % 8) + ")",
                        h.back().level};
    }
    const auto pin = resolve_line(name);
    if (!pin) return std::nullopt;
    return LineView{&term_->levels(*pin), line_label(*pin), term_->level(*pin)};
}

std::string Session::line_label(PinId pin) const {
    const std::string pn = sim::pin_name(pin);
    const sim::WiredLine *l = sim::wiring::at(pin);
    const std::string name = l != nullptr ? l->name : pn;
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
        // A statement waiting for a happening is carried out soon after it.
        bool waiting = false;
        for (const Active &a : active_) waiting = waiting || a.e.then != nullptr;
        const Time step = std::min(until, now() + (waiting ? sim::milliseconds(1) : kChunk));
        term_->run_for(step - now());
        collect();
        decide(false);
        timeline_.flush(now() - kHoldBack);
        stream_trace(now() - kHoldBack);
        move_mark();
        if (cfg_.progress) cfg_.progress(now());
        // An expectation that held set a statement going: it is due now.
        if (!agenda_.empty() && agenda_.begin()->first.first <= now()) break;
    }
}

void Session::move_mark() {
    if (cfg_.keep_all) return;
    // Everything before now has been taken by the timeline and the trace;
    // the expectations still pending look back to their start. A margin
    // covers a statement that counts from a moment ago.
    Time m = now();
    for (const Active &a : active_) m = std::min(m, std::max(a.start, now() - cfg_.max_look_back));
    term_->mark(std::min(m - kHoldBack, now() - cfg_.keep_back));
}

void Session::stream_trace(Time upto) {
    if (!vcd_) return;
    // GPIO lines (SCL and SDA come from the bus), then the expander's pins.
    const sim::Terminal &t = *term_;
    const auto &lines = board_line_pins();
    std::size_t scl = 0, sda = 0;
    for (std::size_t i = 0; i < vcd_seen_.size(); ++i) {
        if (i < lines.size() && lines[i].pin == kScl) scl = i;
        if (i < lines.size() && lines[i].pin == kSda) sda = i;
        if (i < lines.size() && (lines[i].pin == kScl || lines[i].pin == kSda)) continue;
        const unsigned p = static_cast<unsigned>(i - lines.size());
        const sim::LevelHistory &h =
            i < lines.size() ? t.levels(lines[i].pin) : t.levels(sim::expander_pin(p));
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
    if (closing_) return;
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
    // Again while statements waiting for a happening were carried out: their
    // expectations and actions have deadlines of their own.
    // And again while the agenda reaches further: a `type` schedules each
    // key from the one before.
    Time reached = std::numeric_limits<Time>::min();
    for (std::size_t fired = triggered_ + 1;;) {
        const bool again = fired != triggered_;
        fired = triggered_;
        Time until = std::numeric_limits<Time>::min();
        for (const Active &a : active_) until = std::max(until, a.deadline);
        for (auto &[k, fn] : agenda_) until = std::max(until, k.first);
        if (!again && until <= reached) break;
        until = std::max(until, now());
        advance_to(until);
        // A step past the deadlines, so that what ends at them is seen.
        advance_to(now() + kChunk);
        collect();
        reached = until;
    }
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
    const bool halted = term_->halted();
    // End every call in progress the way a user would: a signal.
    for (auto &[n, p] : procs_) {
        if (halted) break;
        p->p->drop_queued();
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
        auto c = pp->p->start_program([pp](sim::Call &) {
            for (int fd : pp->open_fds) pp->p->sys_close(fd);
            pp->open_fds.clear();
            pp->fd = -1;
        });
        pp->p->wait(c, sim::seconds(1));
    }
    collect();
    bool reset_in_unload = false;
    if (term_->loaded()) {
        const std::optional<int> r = unload_module();
        reset_in_unload = !r;
        if (r && *r != 0)
            failures_.push_back({{0, 0},
                                 "(module unload)",
                                 "the module to unload",
                                 "unload returned " + describe_errno(*r),
                                 now()});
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

// ---- collecting the record ---------------------------------------------------------------

bool Session::loading_change(Time t, Detail d, const std::string &name, int level) {
    if (load_changes_ == nullptr || d != Detail::Normal) return false;
    auto &v = *load_changes_;
    const auto it = std::find_if(v.begin(), v.end(), [&](const auto &e) { return e.name == name; });
    if (it == v.end())
        v.push_back({t, name, level});
    else
        it->level = level;
    return true;
}

void Session::note_level(Time t, Detail d, PinId pin, int level) {
    const std::string name = term_->board().name_of(pin);
    if (loading_change(t, d, name, level)) d = Detail::Verbose;
    note(t, d, line_label(pin) + " " + std::to_string(level));
}

void Session::collect_reset_calls(Proc &p) {
    while (p.first_open < p.calls.size() && p.calls[p.first_open].done) ++p.first_open;
    for (std::size_t i = p.first_open; i < p.calls.size(); ++i) {
        CallRecord &rec = p.calls[i];
        if (rec.done || !rec.call || !rec.call->done) continue;
        // A board reset ended the process: the call failed without running.
        rec.done = true;
        rec.finished = rec.call->finished;
        rec.result = rec.call->result;
        if (rec.read)
            delivered(p, rec.result, "");
        else
            note(rec.finished, Detail::Normal, rec.what + " = " + describe_errno(rec.result));
    }
}

void Session::collect() {
    for (auto &[n, p] : procs_) collect_reset_calls(*p);
    // The two lines of a Wiegand pair go to their analyser merged in time order.
    std::vector<std::tuple<Time, int, int>> out_edges, in_edges;  // time, line, level
    for (const BoardLine &l : board_line_pins()) {
        const sim::LevelHistory &h = term_->levels(l.pin);
        std::size_t &seen = seen_[l.pin];
        for (; seen < h.total(); ++seen) {
            const sim::LevelChange &c = h.at(seen);
            if (l.pin == kWiegOut0 || l.pin == kWiegOut1)
                out_edges.emplace_back(c.time, l.pin == kWiegOut1, c.level);
            if (l.pin == kWiegIn0 || l.pin == kWiegIn1)
                in_edges.emplace_back(c.time, l.pin == kWiegIn1, c.level);
            const Detail d =
                busy_line(l.pin) || wiegand_line(l.pin) ? Detail::Verbose : Detail::Normal;
            note_level(c.time, d, l.pin, c.level);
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
                note_level(c.time, Detail::Normal, c.line ? d1 : d0, c.level);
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
    for (unsigned p = 0; p < 16; ++p) {
        const sim::LevelHistory &h = term_->levels(sim::expander_pin(p));
        const bool watched = p == 0 || p == 2 || p == 3;
        for (; exp_seen_[p] < h.total(); ++exp_seen_[p]) {
            const sim::LevelChange &c = h.at(exp_seen_[p]);
            Detail d = watched ? Detail::Normal : Detail::Verbose;
            if (loading_change(c.time, d, expander_pin_name(p), c.level)) d = Detail::Verbose;
            note(c.time, d,
                 std::string("expander ") + expander_pin_name(p) + " " + std::to_string(c.level));
        }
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

// ---- trace and status ----------------------------------------------------------------------

std::vector<std::string> Session::trace_names() const {
    std::vector<std::string> names;
    for (const BoardLine &l : board_line_pins()) names.push_back(l.name);
    for (unsigned p = 0; p < 16; ++p) names.push_back(expander_pin_name(p));
    return names;
}

std::vector<VcdSignal> Session::trace() const {
    const auto whole = [](const auto &record) -> const auto & {
        if (record.dropped() > 0)
            throw sim::NotRetained("the trace needs every record since power-on, and " +
                                   record.name() + " no longer has it all");
        return record.entries();
    };
    whole(term_->i2c_record());
    return trace_of(whole);
}

std::vector<VcdSignal> Session::recent_trace(Time from) const {
    return trace_of(
        [from](const auto &record) {
            // The level in effect at `from`, then the changes after it.
            const auto &all = record.entries();
            auto it = std::upper_bound(all.begin(), all.end(), from,
                                       [](Time v, const auto &c) { return v < c.time; });
            std::vector<sim::LevelChange> out;
            if (it != all.begin()) out.push_back({from, std::prev(it)->level});
            out.insert(out.end(), it, all.end());
            return out;
        },
        from);
}

template <typename Entries>
std::vector<VcdSignal> Session::trace_of(const Entries &entries, Time from) const {
    // SCL and SDA come from the bus record: the GPIO model has no level for
    // a pin in its I2C function.
    const I2cWaveform wave = i2c_waveform(devices_->i2c_transfers(from));
    const std::vector<std::string> names = trace_names();
    std::vector<VcdSignal> out;
    for (const BoardLine &l : board_line_pins()) {
        VcdSignal s{names[out.size()], entries(term_->levels(l.pin))};
        if (l.pin == kScl) s.changes = wave.scl;
        if (l.pin == kSda) s.changes = wave.sda;
        out.push_back(std::move(s));
    }
    for (unsigned p = 0; p < 16; ++p)
        out.push_back({names[out.size()], entries(term_->levels(sim::expander_pin(p)))});
    return out;
}

std::string Session::status() const {
    std::ostringstream o;
    const sim::Terminal &g = *term_;
    o << "time " << at_text(now()) << ", module " << (term_->loaded() ? "loaded" : "not loaded")
      << "\n";
    const auto show = [&](const char *title, std::initializer_list<PinId> pins) {
        o << title << ":";
        for (PinId p : pins) o << " " << line_label(p) << "=" << g.level(p);
        o << "\n";
    };
    show("outputs", {pin("OUT_R"), pin("OUT_C"), pin("OUT_D"), pin("OUT_S"), pin("OUT_I"),
                     pin("OUT_U"), pin("OUT_J"), pin("OUT_K"), pin("OUT_N")});
    show("Wiegand output lines", {kWiegOut0, kWiegOut1});
    show("USB power", {pin("USB_PWR1"), pin("USB_PWR2")});
    constexpr PinId rf = pin("RF_PWR");
    o << "RF: " << line_label(rf) << "=" << g.level(rf) << (g.level(rf) ? " (RF off)" : " (RF on)")
      << "\n";
    {
        const sim::Board &b = term_->board();
        char buf[128];
        std::snprintf(buf, sizeof buf, "keypad expander: indicators 0x%02X, RF module power %s%s",
                      b.indicators(), b.rf_power() ? "on" : "off",
                      term_->expander_absent() ? " (absent: fault injected)" : "");
        o << buf << "\n";
    }
    show("bell", {pin("BELL_ON"), pin("BELL_TONE")});
    try {
        o << "bell probe: " << devices_->bell_count() << " bell(s) heard\n";
    } catch (const Unavailable &u) {
        o << "bell probe: " << u.what() << "\n";
    }
    {
        o << "watchdog: ";
        if (!term_->resets().empty())
            o << "reset the board at " << at_text(term_->resets().front());
        else if (const auto expiry = term_->watchdog_expiry())
            o << "armed, expires at " << at_text(*expiry);
        else
            o << "not armed";
        o << "\n";
    }
    show("inputs", {pin("HOOK"), kWiegIn0, kWiegIn1, pin("TAMPER"), pin("BRACKET_TAMPER"),
                    pin("ITC_DATA")});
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
