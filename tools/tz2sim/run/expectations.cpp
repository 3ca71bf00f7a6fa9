// The run layer's expectations: each kind has one evaluator, which looks at
// what the terminal recorded since the expectation began (each record entry
// once) and gives a verdict when it can.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "session.h"
#include "time_text.h"

namespace tz2sim {

namespace {

// The first entry of a record in time order at or after t.
template <class Entries>
std::size_t first_at_or_after(const Entries &v, Time t) {
    return static_cast<std::size_t>(
        std::partition_point(v.begin(), v.end(), [t](const auto &e) { return e.time < t; }) -
        v.begin());
}

}  // namespace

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
            held_.push_back({st.pos, st.text, when});
            note(when, Detail::Normal, "ok: line " + std::to_string(st.pos.line) + ": " + st.text);
            // What waited for it happens now (the session looks at most a
            // millisecond apart while something waits).
            if (const std::shared_ptr<const Statement> then = it->e.then) {
                ++triggered_;
                schedule(now(), [this, then] { execute(*then); });
            }
        } else {
            std::string expected = describe(it->e);
            if (it->e.window) expected += " (by " + at_text(it->deadline) + ")";
            fail(st, expected, o.instead, when);
        }
        it = active_.erase(it);
    }
}

Session::Outcome Session::evaluate(Active &a, bool final) {
    return std::visit([&](const auto &e) { return check(a, e, final); }, a.e.what);
}

Session::Outcome Session::check(Active &a, const ExpectReads &e, bool final) {
    Proc &p = *procs_.at(e.proc);
    const bool negated = a.e.negated;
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
        switch (e.of) {
            case ExpectReads::Of::Events:
                return d.kind == Delivery::Kind::Event && d.text[0] == e.text[k];
            case ExpectReads::Of::Frame:
                return d.kind == Delivery::Kind::Frame && d.text == e.text;
            case ExpectReads::Of::Card:
                return d.kind == Delivery::Kind::Frame && card_matches(*e.card, d.text);
            case ExpectReads::Of::Error:
                return d.kind == Delivery::Kind::Error && d.result == e.value;
            case ExpectReads::Of::Count:
            case ExpectReads::Of::Any:
                break;
        }
        return true;
    };
    const std::string reading = p.p->busy() ? "" : " (" + p.name + " had no read in progress)";
    if (negated) {
        for (std::size_t i = p.consumed; i < p.deliveries.size(); ++i) {
            const Delivery &d = p.deliveries[i];
            if (d.time < a.start || d.time > a.deadline) continue;
            bool m = false;
            if (e.of == ExpectReads::Of::Events) {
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
    const std::size_t need = e.of == ExpectReads::Of::Events  ? e.text.size()
                             : e.of == ExpectReads::Of::Count ? static_cast<std::size_t>(e.value)
                                                              : 1;
    while (a.matched < need && p.consumed < p.deliveries.size()) {
        const Delivery &d = p.deliveries[p.consumed];
        if (d.time > a.deadline) break;
        ++p.consumed;
        if (!matches(d, a.matched)) {
            std::string got = e.of == ExpectReads::Of::Events && a.matched > 0
                                  ? "after " + quote(e.text.substr(0, a.matched)) + ", "
                                  : "";
            return {Verdict::Fail, d.time,
                    got + p.name + " read " + show(d) + " at " + at_text(d.time)};
        }
        ++a.matched;
        if (a.matched == need) return {Verdict::Pass, d.time, ""};
    }
    if (!due) return {};
    if (e.of == ExpectReads::Of::Count)
        return {Verdict::Fail, a.deadline,
                p.name + " read " + std::to_string(a.matched) + " of " + std::to_string(need) +
                    reading};
    if (a.matched > 0)
        return {Verdict::Fail, a.deadline,
                p.name + " read only " + quote(e.text.substr(0, a.matched)) + reading};
    return {Verdict::Fail, a.deadline, p.name + " read nothing" + reading};
}

Session::Outcome Session::check(Active &a, const ExpectReturns &e, bool final) {
    const bool due = final || now() >= a.deadline;
    Proc &p = *procs_.at(e.proc);
    if (!a.has_call) return {Verdict::Fail, a.start, e.proc + " made no call before this line"};
    const CallRecord &r = p.calls[a.call_index];
    if (r.done && r.finished <= a.deadline) {
        const bool ok = r.result == e.value;
        if (ok != a.e.negated) return {Verdict::Pass, r.finished, ""};
        return {Verdict::Fail, r.finished,
                r.what + " returned " + describe_errno(r.result) + " at " + at_text(r.finished)};
    }
    if (!due) return {};
    return {Verdict::Fail, a.deadline, r.what + " had not returned by " + at_text(a.deadline)};
}

Session::Outcome Session::check(Active &a, const ExpectPin &e, bool final) {
    const Time upto = std::min(now(), a.deadline);
    const bool due = final || now() >= a.deadline;
    const auto view = view_line(e.line);
    if (!view) return {Verdict::Fail, a.start, "this board has no line '" + e.line + "'"};
    const int want = e.level == Level::High ? 1 : 0;
    const sim::LevelHistory &h = *view->history;
    const std::string label = view->label;
    const bool stays = e.stays;
    // "reaches" is the event looked for: the level, or leaving it (stays).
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
    const bool positive = !a.e.negated;
    if (stays) {
        // Positive "stays": fails when it leaves the level.
        if (reached) {
            if (positive)
                return {Verdict::Fail, *reached,
                        label + " was " + std::to_string(1 - want) + " at " + at_text(*reached)};
            return {Verdict::Pass, *reached, ""};
        }
        if (!due) return {};
        if (positive) return {Verdict::Pass, a.deadline, ""};
        return {Verdict::Fail, a.deadline, label + " stayed " + std::to_string(want)};
    }
    if (reached) {
        if (positive) return {Verdict::Pass, *reached, ""};
        return {Verdict::Fail, *reached,
                label + " was " + std::to_string(want) + " at " + at_text(*reached)};
    }
    if (!due) return {};
    if (!positive) return {Verdict::Pass, a.deadline, ""};
    return {Verdict::Fail, a.deadline,
            label + " was " + std::to_string(view->level) +
                (h.total() > 1 ? " (last change at " + at_text(h.back().time) + ")"
                               : " (never changed)")};
}

Session::Outcome Session::check(Active &a, const ExpectPulse &e, bool final) {
    const Time upto = std::min(now(), a.deadline);
    const bool due = final || now() >= a.deadline;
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
    const Time tol =
        e.tolerance.value_or(e.width ? std::max<Time>(sim::microseconds(1), *e.width / 50) : 0);
    for (; a.next + 1 < h.total() && h.at(a.next + 1).time <= upto; ++a.next) {
        if (a.next == 0) continue;  // the power-on level is no change
        const sim::LevelChange &c = h.at(a.next), &back = h.at(a.next + 1);
        if (e.polarity && c.level != (*e.polarity == Level::High ? 1 : 0)) continue;
        const Time t1 = c.time, width = back.time - t1;
        const bool ok = !e.width || (width >= *e.width - tol && width <= *e.width + tol);
        const std::string what = std::string(c.level ? "high" : "low") + " pulse of " +
                                 format_time(width) + " at " + at_text(t1);
        if (ok) {
            if (a.e.negated) return {Verdict::Fail, t1, "a " + what};
            return {Verdict::Pass, back.time, ""};
        }
        if (a.seen.size() < 3) a.seen.push_back(what);
    }
    if (!due) return {};
    if (a.e.negated) return {Verdict::Pass, a.deadline, ""};
    std::string s = "no such pulse on " + view->label;
    if (!a.seen.empty()) {
        s += "; seen:";
        for (std::size_t k = 0; k < a.seen.size(); ++k) s += (k ? ", " : " ") + a.seen[k];
    }
    return {Verdict::Fail, a.deadline, s};
}

Session::Outcome Session::check(Active &a, const ExpectReceiver &e, bool final) {
    const bool due = final || now() >= a.deadline;
    // Frames no expectation has consumed yet, oldest first.
    auto &frames = receiver_pending_;
    const auto m = [&](const ReceivedFrame &f) {
        if (e.of == ExpectReceiver::Of::Frame) return f.bits == e.bits;
        if (e.of == ExpectReceiver::Of::Card) return card_matches(*e.card, f.bits);
        return true;
    };
    if (a.e.negated) {
        for (const ReceivedFrame &f : frames)
            if (f.time >= a.start && f.time <= a.deadline && m(f))
                return {Verdict::Fail, f.time,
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

// Happenings with a time and a text (tones, resets, log lines, LCD calls):
// the first in the window decides. `seen_title` heads the others a failure
// lists.
Session::Outcome Session::happening(Active &a, bool final, const std::optional<Hit> &hit,
                                    const char *seen_title) {
    if (hit) {
        if (a.e.negated) return {Verdict::Fail, hit->first, hit->second};
        return {Verdict::Pass, hit->first, ""};
    }
    if (!(final || now() >= a.deadline)) return {};
    if (a.e.negated) return {Verdict::Pass, a.deadline, ""};
    std::string s = "there was none";
    if (!a.seen.empty()) {
        s = seen_title;
        for (std::size_t k = 0; k < a.seen.size(); ++k) s += (k ? ", " : " ") + a.seen[k];
        if (a.seen_more > 0) s += " and " + std::to_string(a.seen_more) + " more";
    }
    return {Verdict::Fail, a.deadline, s};
}

void Session::saw(Active &a, Time t, const std::string &what) {
    if (a.seen.size() < 3)
        a.seen.push_back(what + " at " + at_text(t));
    else
        ++a.seen_more;
}

Session::Outcome Session::check(Active &a, const ExpectBell &, bool final) {
    const Time upto = std::min(now(), a.deadline);
    std::optional<Hit> hit;
    if (!a.started) {
        a.started = true;
        a.next = term_->board().bell_probe().tones_dropped();
    }
    for (; !hit && a.next < devices_->bell_count(); ++a.next) {
        const BellHeard b = devices_->bell(a.next);
        if (b.start > upto) break;
        if (b.start >= a.start) hit = {b.start, "a bell (" + b.what + ") at " + at_text(b.start)};
    }
    return happening(a, final, hit, "");
}

Session::Outcome Session::check(Active &a, const ExpectReset &, bool final) {
    const Time upto = std::min(now(), a.deadline);
    std::optional<Hit> hit;
    for (const auto &r : devices_->resets())
        if (r.time >= a.start && r.time <= upto) {
            hit = {r.time, "a reset (" + r.cause + ") at " + at_text(r.time)};
            break;
        }
    return happening(a, final, hit, "");
}

Session::Outcome Session::check(Active &a, const ExpectLog &e, bool final) {
    const Time upto = std::min(now(), a.deadline);
    std::optional<Hit> hit;
    const auto &log = term_->log();
    if (!a.started) {
        a.started = true;
        a.next = first_at_or_after(log, a.start);
    }
    for (; !hit && a.next < log.size() && log[a.next].time <= upto; ++a.next) {
        const auto &l = log[a.next];
        const std::string text = strip_line_end(l.text);
        const bool m = e.containing ? text.find(e.text) != std::string::npos : text == e.text;
        if (m && e.count) {
            // Counted: every such line in the window, one too many fails.
            if (++a.matched > static_cast<std::size_t>(*e.count))
                return {Verdict::Fail, l.time,
                        "the log had " + std::to_string(a.matched) + " such lines, the last at " +
                            at_text(l.time)};
            continue;
        }
        if (m)
            hit = {l.time, "log " + quote(text) + " at " + at_text(l.time)};
        else
            saw(a, l.time, quote(text));
    }
    if (e.count) {
        if (!(final || now() >= a.deadline)) return {};
        if (a.matched == static_cast<std::size_t>(*e.count)) return {Verdict::Pass, a.deadline, ""};
        return {Verdict::Fail, a.deadline,
                "the log had " + std::to_string(a.matched) + " such line(s)"};
    }
    return happening(a, final, hit, "the log had");
}

Session::Outcome Session::check(Active &a, const ExpectLcd &e, bool final) {
    const Time upto = std::min(now(), a.deadline);
    std::optional<Hit> hit;
    const auto &lcd = term_->lcd_calls();
    if (!a.started) {
        a.started = true;
        a.next = first_at_or_after(lcd, a.start);
    }
    for (; !hit && a.next < lcd.size() && lcd[a.next].time <= upto; ++a.next) {
        const auto &c = lcd[a.next];
        if (c.entry == "waitvsync") continue;
        const bool m =
            c.entry == e.entry &&
            (e.entry != "write" || ((c.first & 0xFF) == e.first && (c.second & 0xFF) == e.second));
        std::string s = "lcd " + c.entry;
        if (c.entry == "write")
            s += " " + std::to_string(c.first & 0xFF) + " " + std::to_string(c.second & 0xFF);
        if (m)
            hit = {c.time, s + " at " + at_text(c.time)};
        else
            saw(a, c.time, s);
    }
    return happening(a, final, hit, "the LCD saw");
}

Session::Outcome Session::check(Active &a, const ExpectOneOf &e, bool final) {
    // Who read the character in the window (without taking it yet).
    std::vector<std::pair<Proc *, std::size_t>> readers;
    for (const std::string &name : e.procs) {
        Proc &p = *procs_.at(name);
        for (std::size_t i = p.consumed; i < p.deliveries.size(); ++i) {
            const Delivery &d = p.deliveries[i];
            if (d.time < a.start || d.time > std::min(now(), a.deadline)) continue;
            if (d.kind == Delivery::Kind::Event && d.text == e.text) {
                readers.emplace_back(&p, i);
                break;
            }
        }
    }
    const auto names = [&] {
        std::string s;
        for (const auto &[p, i] : readers)
            s += (s.empty() ? "" : " and ") + p->name + " at " + at_text(p->deliveries[i].time);
        return s;
    };
    if (readers.size() > 1) return {Verdict::Fail, now(), "read by " + names()};
    if (!(final || now() >= a.deadline)) return {};
    if (readers.empty()) return {Verdict::Fail, a.deadline, "none of them read it"};
    auto [p, i] = readers.front();
    p->consumed = i + 1;
    return {Verdict::Pass, p->deliveries[i].time, ""};
}

Session::Outcome Session::check(Active &a, const ExpectRegister &e, bool) {
    std::uint32_t value = 0;
    if (e.expander) {
        value = term_->board().expander.reg(e.command);
    } else {
        const std::optional<std::uint32_t> r = term_->soc_register(e.name);
        if (!r) return {Verdict::Fail, a.start, "the SoC has no register named " + e.name};
        value = *r;
    }
    const bool ok = (value & e.mask) == (e.value & e.mask);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s held 0x%X", e.name.c_str(), value);
    if (ok != a.e.negated) return {Verdict::Pass, now(), ""};
    if (now() < a.deadline) return {};
    return {Verdict::Fail, now(), buf};
}

Session::Outcome Session::check(Active &a, const ExpectI2c &e, bool final) {
    const std::vector<std::uint64_t> begun =
        term_->i2c_transfers_between(a.start, std::min(now(), a.deadline) + 1);
    if (e.count) {
        const std::size_t n = begun.size();
        if (n > static_cast<std::size_t>(*e.count))
            return {Verdict::Fail, now(), std::to_string(n) + " transfers began"};
        if (!(final || now() >= a.deadline)) return {};
        if (n == static_cast<std::size_t>(*e.count)) return {Verdict::Pass, a.deadline, ""};
        return {Verdict::Fail, a.deadline, std::to_string(n) + " transfers began"};
    }
    // A transfer is whole once it has its STOP or the next one began.
    std::optional<Hit> hit;
    for (std::size_t k = a.next; !hit && k < begun.size(); ++k) {
        const std::string text = term_->i2c_transfer_text(begun[k]);
        const bool whole = k + 1 < begun.size() ||
                           (text.size() >= 2 && text.compare(text.size() - 2, 2, " P") == 0);
        if (!whole) break;
        a.next = k + 1;
        if (e.containing ? text.find(e.text) != std::string::npos : text == e.text)
            hit = {now(), "a transfer " + quote(text)};
        else if (a.seen.size() < 3)
            a.seen.push_back(quote(text));
        else
            ++a.seen_more;
    }
    return happening(a, final, hit, "the bus carried");
}

Session::Outcome Session::check(Active &a, const ExpectThread &e, bool final) {
    bool running = false;
    std::string threads;
    for (const std::string &name : term_->kernel_threads()) {
        running = running || name == e.name;
        threads += (threads.empty() ? "" : ", ") + quote(name);
    }
    if (running != a.e.negated) return {Verdict::Pass, now(), ""};
    if (!(final || now() >= a.deadline)) return {};
    return {Verdict::Fail, now(),
            threads.empty() ? "no kernel thread runs" : "the kernel threads are " + threads};
}

}  // namespace tz2sim
