// The shell's front: lines from the prompt (or a pipe) to the Shell, time
// advanced by `run` or, under a pace, by the wall clock while the prompt
// waits; Ctrl-C stops a run; every way out finishes the trace.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "line_input.h"
#include "panel_state.h"
#include "session.h"
#include "shell.h"
#include "time_text.h"

namespace tz2sim {

namespace {

using Clock = std::chrono::steady_clock;

// Simulated time is advanced in pieces of this, so Ctrl-C stops a run within
// a piece and paced time reaches the screen in small steps.
constexpr Time kPiece = sim::milliseconds(10);
// Under a pace, at most this much wall time goes to simulation between looks
// at the input; a simulation further behind the wall clock than kGiveUp
// starts its count again from where it is rather than racing to catch up.
constexpr auto kIdleRound = std::chrono::milliseconds(20);
constexpr double kGiveUp = 1.0;  // seconds of wall time

// The shell's own commands, which the language's statement table does not hold.
const char *const kShellCommands[] = {"run", "status", "pace", "lines", "help", "quit"};
// Words that follow a statement's keyword (levels, switches, paces).
const char *const kValueWords[] = {"low",    "high",     "released", "within", "for", "on",
                                   "off",    "bounce",   "loop",     "real",   "no",  "facility",
                                   "number", "interval", "width",    "tolerance"};

}  // namespace

std::vector<std::string> completion_words(const Session &s, const std::string &before) {
    using G = StatementSyntax::Group;
    std::istringstream in(before.substr(0, before.find_last_of(" \t") + 1));
    std::vector<std::string> done;
    for (std::string word; in >> word;) done.push_back(word);
    const std::vector<std::string> procs = s.process_names();
    const auto is_proc = [&](const std::string &w) {
        return std::find(procs.begin(), procs.end(), w) != procs.end();
    };
    std::vector<std::string> w;
    const auto add_group = [&](G g) {
        for (const StatementSyntax &row : statement_table()) {
            if (row.group != g) continue;
            w.emplace_back(row.keyword);
            if (row.alias != nullptr) w.emplace_back(row.alias);
        }
    };
    const auto add_lines = [&] {
        for (const SwitchAlias &a : switch_aliases()) w.emplace_back(a.alias);
        for (const BoardLine &l : board_line_pins()) w.push_back(l.name);
        for (unsigned p = 0; p < 16; ++p) w.emplace_back(expander_pin_name(p));
    };
    // "at TIME" and "after TIME" come before a statement.
    std::size_t first = 0;
    while (first + 1 < done.size() && (done[first] == "at" || done[first] == "after")) first += 2;
    const std::size_t n = done.size() - std::min(first, done.size());
    if (n == 0) {
        w = procs;
        add_group(G::Statement);
        if (first == 0) {
            w.insert(w.end(), std::begin(kShellCommands), std::end(kShellCommands));
            w.insert(w.end(), {"at", "after"});
        }
        return w;
    }
    const std::string &head = done[first];
    const std::string &last = done.back();
    if (n == 1 && is_proc(head)) {
        add_group(G::Call);
        return w;
    }
    if (head == "expect") {
        const std::size_t no = done.size() > first + 1 && done[first + 1] == "no" ? 1 : 0;
        if (n == 1 + no) {
            w = procs;
            add_group(G::Expectation);
            return w;
        }
        if (n == 2 + no && is_proc(done[first + 1 + no])) {
            add_group(G::ProcessExpectation);
            return w;
        }
    }
    // After a word that names a line, only lines.
    if (last == "set" || last == "pin" || last == "line" || last == "on") {
        add_lines();
        return w;
    }
    w = procs;
    w.insert(w.end(), std::begin(kValueWords), std::end(kValueWords));
    add_lines();
    return w;
}

namespace {

// The wall clock's count of simulated time under a pace.
class Pacer {
  public:
    void start(double pace, Time now) {
        pace_ = pace;
        wall0_ = Clock::now();
        sim0_ = now;
    }
    double pace() const { return pace_; }
    // Where simulated time should be by now.
    Time target() const {
        const double wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
        return sim0_ + static_cast<Time>(wall * pace_ * 1e9);
    }
    // Milliseconds of wall time until simulated time `t` is due (0: due).
    int wait_ms(Time t) const {
        const auto due = wall0_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                      static_cast<double>(t - sim0_) / pace_));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<std::int64_t>(left, 100)) : 0;
    }

  private:
    double pace_ = 0;
    Clock::time_point wall0_;
    Time sim0_ = 0;
};

class Front {
  public:
    Front(Session &s, const ShellOptions &o, StopSignals *signals)
        : s_(s), shell_(s, true), o_(o), signals_(signals) {
        pacer_.start(o.pace, s.now());
    }
    void attach(LineInput &in) { in_ = &in; }
    // What Tab offers for the line up to the cursor.
    std::vector<std::string> words(const std::string &before) const {
        return completion_words(s_, before);
    }
    // A timeline line, or text of the shell.
    void show(const std::string &text) {
        if (in_ != nullptr) in_->show(text);
    }
    void timeline_line(const std::string &line) {
        show(o_.json ? "{\"timeline\":" + json_string(line) + "}\n" : line + "\n");
    }
    int loop();

  private:
    enum class Result { Ok, Failed, Error };
    void acknowledge(const std::string &statement, Result r, const std::string &message);
    // Runs to `t` in pieces; false when Ctrl-C (`run`, not the prompt's own
    // time: there Ctrl-C is the line editor's) or a stop signal came first.
    // An idle round also stops at `until` on the wall clock.
    bool run_to(Time t, bool paced, bool for_run,
                Clock::time_point until = Clock::time_point::max());
    void idle();
    std::string report_failures();

    Session &s_;
    Shell shell_;
    const ShellOptions &o_;
    StopSignals *signals_;
    LineInput *in_ = nullptr;
    Pacer pacer_;
    bool stopped_ = false;  // a step stopped short
};

void Front::acknowledge(const std::string &statement, Result r, const std::string &message) {
    if (!o_.json) return;
    static const char *const names[] = {"ok", "failed", "error"};
    std::string m = message;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    show("{\"line\":" + std::to_string(shell_.line_number()) +
         ",\"statement\":" + json_string(statement) + ",\"result\":\"" +
         names[static_cast<int>(r)] + "\",\"time\":\"" + at_text(s_.now()) +
         "\",\"time_ns\":" + std::to_string(s_.now()) + ",\"message\":" + json_string(m) + "}\n");
}

bool Front::run_to(Time t, bool paced, bool for_run, Clock::time_point until) {
    stopped_ = false;
    shell_.advance(t, [&](Time to) {
        while (!stopped_ && s_.now() < to) {
            if ((signals_ != nullptr &&
                 ((for_run && signals_->take_interrupt()) || signals_->stop())) ||
                Clock::now() >= until) {
                stopped_ = true;
                break;
            }
            s_.advance_to(std::min(to, s_.now() + kPiece));
            s_.timeline().flush(s_.now());
            if (paced) {
                // Woken early by a signal, which the next round looks at.
                for (int ms; (ms = pacer_.wait_ms(s_.now())) > 0;) {
                    pollfd p{signals_ != nullptr ? signals_->fd() : -1, POLLIN, 0};
                    if (::poll(&p, 1, ms) > 0) break;
                }
            }
        }
    });
    return !stopped_;
}

std::string Front::report_failures() {
    std::string text;
    for (const Failure *f : shell_.new_failures()) {
        if (!o_.json) show("    expected: " + f->expected + "\n    instead:  " + f->instead + "\n");
        text += "line " + std::to_string(f->pos.line) + ": " + f->statement + ": expected " +
                f->expected + "; instead " + f->instead + "\n";
    }
    return text;
}

void Front::idle() {
    // Simulated time keeps up with the wall clock while the prompt waits.
    const Time goal = pacer_.target();
    if (static_cast<double>(goal - s_.now()) / 1e9 / pacer_.pace() > kGiveUp) {
        pacer_.start(pacer_.pace(), s_.now());
        return;
    }
    if (goal > s_.now()) run_to(goal, false, false, Clock::now() + kIdleRound);
    if (const std::string f = report_failures(); !f.empty() && o_.json)
        show("{\"failed\":" + json_string(f.substr(0, f.size() - 1)) + ",\"time\":\"" +
             at_text(s_.now()) + "\"}\n");
}

int Front::loop() {
    using K = Shell::Reply::Kind;
    const LineInput::Prompt prompt = [&] { return "tz2sim " + at_text(s_.now()) + "> "; };
    const LineInput::Idle idle = [&] { this->idle(); };
    const LineInput::Idle none;
    std::string line;
    for (;;) {
        const bool paced = pacer_.pace() > 0;
        const LineInput::Got got = in_->read(prompt, line, paced ? idle : none);
        if (got == LineInput::Got::End) break;
        if (got == LineInput::Got::Interrupted) {
            // Ctrl-C with no line being edited (input from a pipe): the end.
            show(o_.json ? "{\"interrupted\":\"" + at_text(s_.now()) + "\"}\n"
                         : "interrupted at " + at_text(s_.now()) + "\n");
            break;
        }
        // A line typed while time flows takes effect at the moment it came.
        if (paced) idle();
        const Shell::Reply r = shell_.handle(line);
        Result result = Result::Ok;
        std::string message;
        switch (r.kind) {
            case K::Quit:
                acknowledge(line, Result::Ok, "bye");
                return 0;
            case K::Text:
                if (!o_.json) show(r.text);
                message = r.text;
                break;
            case K::Error:
                if (!o_.json) show(r.text);
                result = Result::Error;
                message = r.text;
                break;
            case K::Pace:
                pacer_.start(r.pace, s_.now());
                break;
            case K::Run:
                if (!run_to(s_.now() + r.run_for, paced, true)) {
                    if (signals_ != nullptr && signals_->stop()) return 0;
                    message = "run stopped at " + at_text(s_.now()) + " by Ctrl-C";
                    if (!o_.json) show("  (" + message + ")\n");
                    result = Result::Error;
                }
                // A paced run keeps the clock; a run at full speed leaves
                // the pace to count from where it ended.
                if (!paced) pacer_.start(pacer_.pace(), s_.now());
                break;
            case K::Done:
                for (Time t : r.kept) {
                    if (!o_.json) show("  (at " + at_text(t) + ")\n");
                    message += (message.empty() ? "at " : ", at ") + at_text(t);
                }
                // An expectation still waiting says until when: its verdict
                // comes with the time that `run` (or the pace) brings.
                for (const Statement *e : r.expectations) {
                    if (!s_.deciding(*e)) continue;
                    const auto &window = std::get<Expect>(e->action).window;
                    message += (message.empty() ? "" : ", ") + std::string("pending") +
                               (window ? " until " + at_text(s_.now() + *window) : "");
                }
                break;
            case K::Nothing:
                break;
        }
        if (const std::string f = report_failures(); !f.empty()) {
            result = Result::Failed;
            message += (message.empty() ? "" : "\n") + f;
        }
        acknowledge(line, result, message);
        if (signals_ != nullptr && signals_->stop()) break;
    }
    return 0;
}

int run_front(const ShellOptions &opts, StopSignals *signals,
              const std::function<std::unique_ptr<LineInput>(Front &)> &make_input) {
    std::ofstream vcd;  // outlives the session, which finishes the trace
    Front *front = nullptr;
    Session s(session_config(
        opts, "<shell>",
        [&](const std::string &line) {
            if (front != nullptr) front->timeline_line(line);
        },
        vcd));
    Front f(s, opts, signals);
    front = &f;
    const std::unique_ptr<LineInput> in = make_input(f);
    f.attach(*in);
    s.load();
    s.timeline().flush(s.now());
    f.loop();
    s.shut_down();  // finishes the trace
    s.timeline().flush_all();
    front = nullptr;
    return s.failures().empty() ? 0 : 1;
}

}  // namespace

std::string default_history_file() {
    const char *home = std::getenv("HOME");
    return home != nullptr && *home != 0 ? std::string(home) + "/.tz2sim_history" : "";
}

int run_shell(std::istream &in, std::ostream &out, const ShellOptions &opts) {
    return run_front(opts, nullptr, [&](Front &) {
        return stream_input(in, out, opts.prompt && !opts.json);
    });
}

int run_shell_fd(int fd, std::ostream &out, const ShellOptions &opts) {
    StopSignals signals;
    return run_front(opts, &signals, [&](Front &f) {
        std::unique_ptr<LineInput> in;
        if (::isatty(fd) != 0 && !opts.json)
            in = edit_input(fd, signals, opts.history, [&f](const std::string &before) {
                return complete_word(before, f.words(before));
            });
        if (!in) in = fd_input(fd, out, opts.prompt && !opts.json, signals);
        return in;
    });
}

}  // namespace tz2sim
