#include "bridge.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "control_channel.h"
#include "fuse_node.h"
#include "node_files.h"
#include "session.h"
#include "shell.h"
#include "time_text.h"
#include "tz2/tz2_keypad.h"

namespace tz2sim {

namespace {

using Clock = std::chrono::steady_clock;

// The simulation advances in steps of this between looks at the node's
// calls, so a call that returns is answered within about a step's wall time.
constexpr Time kStep = sim::milliseconds(1);
// At most this much simulated time a round, so a simulation that lags the
// wall clock still takes new requests between rounds.
constexpr Time kRound = sim::milliseconds(20);

// The signals whose default action ends the process and that come from
// outside (a closed terminal, kill, a timer); the bridge ends on each in
// order, unmounted. SIGKILL cannot be caught: its stale mount is named at
// the next serve.
constexpr std::pair<int, const char *> kStopSignals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"}, {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
};

std::string indent(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += "  " + line + "\n";
    return out;
}

std::string one_line(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += (out.empty() ? "" : "; ") + line;
    return out;
}

// What the control channel waits for before it acknowledges a line.
struct Wait {
    enum class Kind { Expect, Run } kind;
    const Statement *st = nullptr;
    Time until = 0;
    int line = 0;
    std::size_t failures_before = 0;
    std::function<void(const std::string &)> answer;
};

class Bridge {
  public:
    Bridge(const BridgeOptions &o, Session &s, BridgeQueue &q)
        : o_(o), s_(s), q_(q), shell_(s), files_(s), speed_(o.speed) {}

    void run();
    const std::string &stopped_because() const { return why_; }
    void stop_now(FuseNode &fuse);

  private:
    void take(BridgeItem &item);
    void control(ControlLine &cl);
    std::string failure_of(int line, std::size_t from) const;
    void check_waits();
    void step_to(Time t) {
        while (s_.now() < t) {
            s_.advance_to(std::min(t, s_.now() + kStep));
            files_.poll();
        }
    }
    // A board reset ended the module and the programs' files on it (their
    // calls fail with EIO, see NodeFiles); the terminal's start-up loads it
    // again when asked to.
    void after_reset() {
        const unsigned boots = s_.terminal().boots();
        if (boots == boots_) return;
        boots_ = boots;
        files_.poll();
        s_.timeline().add(s_.now(), Detail::Quiet,
                          o_.reboot ? "the board restarted: loading the module again"
                                    : "the board restarted without the module: 'load' loads it");
        if (o_.reboot) s_.load();
        files_.poll();
        s_.timeline().flush(s_.now());
    }
    void rebase() {
        wall0_ = Clock::now();
        sim0_ = s_.now();
    }

    const BridgeOptions &o_;
    Session &s_;
    BridgeQueue &q_;
    Shell shell_;
    NodeFiles files_;
    double speed_;
    Clock::time_point wall0_;
    Time sim0_ = 0;
    std::vector<Wait> waits_;
    bool stop_ = false;
    std::string why_;
    unsigned boots_ = 1;
};

void Bridge::take(BridgeItem &item) {
    if (auto *r = std::get_if<NodeRequest>(&item)) {
        files_.submit(std::move(*r));
    } else if (auto *c = std::get_if<ControlLine>(&item)) {
        control(*c);
    } else if (auto *st = std::get_if<StopRequest>(&item)) {
        if (!stop_) why_ = st->why;
        stop_ = true;
    }
}

std::string Bridge::failure_of(int line, std::size_t from) const {
    const auto &f = s_.failures();
    for (std::size_t i = from; i < f.size(); ++i)
        if (f[i].pos.line == line)
            return "failed line " + std::to_string(line) + ": " + f[i].statement + ": expected " +
                   f[i].expected + "; instead " + f[i].instead + "\n";
    return {};
}

void Bridge::control(ControlLine &cl) {
    using K = Shell::Reply::Kind;
    const std::size_t before = s_.failures().size();
    const Shell::Reply r = shell_.handle(cl.text);
    const int line = shell_.line_number();
    files_.poll();
    switch (r.kind) {
        case K::Nothing:
            cl.answer("ok\n");
            return;
        case K::Text:
            cl.answer(indent(r.text) + "ok\n");
            return;
        case K::Error:
            cl.answer("error " + one_line(r.text) + "\n");
            return;
        case K::Pace:
            if (r.pace <= 0) {
                cl.answer(
                    "error the bridge keeps to the wall clock: give real or a factor "
                    "such as 10x\n");
                return;
            }
            speed_ = r.pace;
            rebase();
            cl.answer("ok\n");
            return;
        case K::Run:
            waits_.push_back({Wait::Kind::Run, nullptr, s_.now() + r.run_for, line, before,
                              std::move(cl.answer)});
            return;
        case K::Quit:
            cl.answer("ok bye\n");
            if (!stop_) why_ = "quit";
            stop_ = true;
            return;
        case K::Done:
            break;
    }
    if (const std::string f = failure_of(line, before); !f.empty()) {
        cl.answer(f);
    } else if (!r.expectations.empty()) {
        // Acknowledged when decided, so a script waits for what it expects.
        waits_.push_back(
            {Wait::Kind::Expect, r.expectations.back(), 0, line, before, std::move(cl.answer)});
    } else if (!r.kept.empty()) {
        cl.answer("ok at " + at_text(r.kept.back()) + "\n");
    } else {
        cl.answer("ok\n");
    }
}

void Bridge::check_waits() {
    for (auto it = waits_.begin(); it != waits_.end();) {
        bool done = false;
        if (it->kind == Wait::Kind::Run) {
            done = s_.now() >= it->until;
            if (done) it->answer("ok\n");
        } else if (!s_.deciding(*it->st)) {
            done = true;
            const std::string f = failure_of(it->line, it->failures_before);
            it->answer(f.empty() ? "ok\n" : f);
        }
        it = done ? waits_.erase(it) : it + 1;
    }
}

void Bridge::run() {
    rebase();
    Clock::time_point next = Clock::now();
    while (!stop_) {
        std::deque<BridgeItem> items = q_.take(next);
        for (BridgeItem &item : items) take(item);
        s_.terminal().run_for(0);
        files_.poll();
        const auto wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
        const Time target = sim0_ + static_cast<Time>(wall * speed_ * 1e9);
        const Time goal = std::min(target, s_.now() + kRound);
        if (s_.now() < goal) shell_.advance(goal, [this](Time t) { step_to(t); });
        check_waits();
        after_reset();
        if (o_.attachment != nullptr) o_.attachment->round(s_);
        next = wall0_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            static_cast<double>(s_.now() + kStep - sim0_) / speed_));
    }
}

void Bridge::stop_now(FuseNode &fuse) {
    // No request is read from now on; those read already are answered.
    fuse.stop_loop();
    for (BridgeItem &item : q_.take(Clock::now())) {
        if (auto *c = std::get_if<ControlLine>(&item))
            c->answer("error the bridge stopped\n");
        else if (auto *r = std::get_if<NodeRequest>(&item))
            files_.submit(std::move(*r));
    }
    for (Wait &w : waits_) w.answer("error the bridge stopped\n");
    waits_.clear();
    files_.close_all();
    fuse.unmount();
}

}  // namespace

int run_bridge(const BridgeOptions &o, std::ostream &out, std::ostream &err) {
    if (o.mount.empty() && o.attachment == nullptr) {
        err << "tz2sim serve: --mount DIR is needed\n";
        return 2;
    }
    if (!(o.speed > 0)) {
        err << "tz2sim serve: --speed needs a factor above 0 (1 is real time)\n";
        return 2;
    }
    struct stat st {};
    if (!o.mount.empty() && ::stat(o.mount.c_str(), &st) != 0 && errno == ENOTCONN) {
        // A bridge that was killed leaves its mount behind, dead.
        err << "tz2sim serve: " << o.mount
            << " is the stale mount of a bridge that ended without unmounting; clear it with "
               "'fusermount3 -u "
            << o.mount << "' (as root also 'umount -l " << o.mount << "')\n";
        return 2;
    }
    if (!o.mount.empty() && (::stat(o.mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        err << "tz2sim serve: " << o.mount << " is not a directory\n";
        return 2;
    }
    if (const std::string why = FuseNode::unavailable(); !o.mount.empty() && !why.empty()) {
        err << "tz2sim serve: FUSE is not available: " << why << "\n";
        return kBridgeUnavailable;
    }

    // Every signal that would end the process ends the bridge in order
    // (unmounted): every thread blocks them and one waits for them. A closed
    // standard output (serve | head) ends it the same way, seen as a failed
    // write instead of SIGPIPE.
    sigset_t stop_signals, old;
    sigemptyset(&stop_signals);
    for (const auto &[sig, name] : kStopSignals) sigaddset(&stop_signals, sig);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    std::mutex out_m;
    BridgeQueue q;
    bool out_closed = false;
    const auto emit = [&](const std::string &text) {
        std::lock_guard<std::mutex> l(out_m);
        if (out_closed) return;
        out << text << std::flush;
        if (!out) {
            out_closed = true;
            q.post(StopRequest{"standard output was closed"});
        }
    };
    int status = 0;
    {
        std::ofstream vcd;  // outlives the session, which finishes the trace
        SessionConfig cfg = session_config(
            o.shell, "<serve>", [&](const std::string &line) { emit(line + "\n"); }, vcd);
        if (o.attachment != nullptr) o.attachment->configure(cfg);
        Session s(std::move(cfg));
        s.load();
        s.timeline().flush(s.now());
        FuseNode fuse(q);
        ControlChannel control(q);
        std::string error;
        const bool allow_other = o.allow_other < 0 ? ::geteuid() == 0 : o.allow_other != 0;
        std::thread signals([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            for (const auto &[stop_sig, name] : kStopSignals)
                if (stop_sig == sig) q.post(StopRequest{name});
        });
        Bridge b(o, s, q);
        if (!o.mount.empty() && !fuse.mount(o.mount, allow_other, error)) {
            err << "tz2sim serve: FUSE is not available: " << error << "\n";
            status = kBridgeUnavailable;
        } else if (!o.control.empty() && !control.serve_socket(o.control, error)) {
            err << "tz2sim serve: no control channel: " << error << "\n";
            status = 2;
        } else if (o.attachment != nullptr && !o.attachment->start(q, error)) {
            err << "tz2sim serve: " << error << "\n";
            status = 2;
        } else {
            if (o.control.empty()) control.serve_stream(STDIN_FILENO, emit);
            s.timeline().add(
                s.now(), Detail::Quiet,
                "serving " +
                    (o.mount.empty() ? std::string("no node file") : o.mount + "/" TZ2_NODE_NAME) +
                    " at " + std::to_string(o.speed) + " x real time, control on " +
                    (o.control.empty() ? "standard input" : o.control) +
                    (o.attachment ? ", " + o.attachment->describe() : ""));
            s.timeline().flush(s.now());
            b.run();
            s.timeline().add(s.now(), Detail::Normal, "bridge stops: " + b.stopped_because());
        }
        b.stop_now(fuse);
        if (o.attachment != nullptr) o.attachment->stop();
        control.stop();
        s.shut_down();
        if (status == 0) status = s.failures().empty() ? 0 : 1;
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    }
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return status;
}

}  // namespace tz2sim
