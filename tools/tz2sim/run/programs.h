// Programs of the host run inside a scenario: each is started with the
// preload library (preload/), which hands the program's calls on the node
// and its clocks, sleeps and timers to this side over a channel per thread.
// The node's calls are a process's calls of the virtual terminal (through
// NodeFiles, with the program's uid); the others are answered in simulated
// time.
//
// Simulated time stands still while any program computes: before time
// moves on, every thread of every program that has made such a call must
// wait in one, or in a futex for another of its threads (a join, a lock, a
// condition variable), or the program must have exited. A program that neither
// waits nor exits within a wall-clock bound (TZ2SIM_STALL seconds, 10 by
// default) fails the run and is killed, with the call it was in named.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node_files.h"
#include "scenario.h"
#include "tz2_preload_protocol.h"

namespace tz2sim {

class Session;

struct ProgramExit {
    Time when = 0;
    bool signalled = false;
    int value = 0;  // the exit status, or the signal
};
std::string describe_exit(const ProgramExit &e);  // "exit status 0", "killed by SIGTERM"

// What a clock read costs in simulated time, so that a loop on the clock ends.
constexpr Time kClockReadCost = sim::microseconds(1);

class Programs {
  public:
    explicit Programs(Session &s);
    ~Programs();
    Programs(const Programs &) = delete;
    Programs &operator=(const Programs &) = delete;

    // The preload library's path, or empty (with `why`) where there is none.
    static std::string preload_path(std::string &why);

    // Starts a program now; false with `error` when it cannot start.
    bool start(const StartProgram &spec, const std::string &base_dir, std::string &error);
    // Runs the terminal for `d` with the programs in it.
    void run_for(Time d);
    // Waits until every program waits (or has exited), answering their calls.
    void settle();
    // A signal from the scenario, delivered as a timer's is; false for a
    // program that is not running.
    bool signal(const std::string &name, int sig);
    // The scenario's end: each program still running gets SIGTERM, and
    // SIGKILL a simulated second later.
    void end_all();
    std::optional<ProgramExit> exit_of(const std::string &name) const;
    bool empty() const { return progs_.empty(); }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto &p : progs_) n.push_back(p->spec.name);
        return n;
    }

  private:
    struct Timer {
        Time due = 0;  // 0: disarmed
        Time interval = 0;
        int sig = SIGALRM;
        int clock = 1;  // 0 realtime, 1 monotonic
    };
    struct Thread {
        int fd = -1;
        int tid = 0;  // 0: started by pthread_create, not running yet
        bool alive = true;
        bool called = false;  // it has made a call (before: sleeping on the host is waiting)
        bool waiting = false;  // a request is not answered yet
        bool started = false;  // it is under way in simulated time
        tz2p_request req{};
        Time until = -1;           // sleep, clock read, poll's wait: when it ends (-1 never)
        std::uint64_t node_id = 0;  // a node call in NodeFiles
        int sig = 0;               // a signal to deliver with the answer
        bool nonblock = false;  // a read that ends with EAGAIN where it would wait
        mutable bool parked = false;  // found in a futex, waiting for another thread
    };
    struct Program {
        StartProgram spec;
        pid_t pid = -1;
        int pidfd = -1;
        int reg = -1;  // the registration socket
        int out = -1, err = -1;
        std::string out_buf, err_buf;
        std::vector<std::unique_ptr<Thread>> threads;
        bool dead = false;  // the host process has ended; reaped in the programs' order
        bool exited = false;
        ProgramExit exit;
        Timer itimer;
        std::map<int, Timer> timers;
        std::vector<int> pending;  // signals that found no thread waiting
        bool stalled = false;
    };

    // Every thread waits in a call, or (look_at_threads) for another thread.
    bool quiescent(bool look_at_threads) const;
    int wait_events(int timeout_ms);  // how many descriptors had something
    void take_registration(Program &p);
    void take_request(Program &p, Thread &t);
    bool drain(Program &p, bool err);  // true at the pipe's end
    void take_output(Program &p, bool err, bool all);
    void reap(Program &p, bool wait);
    void start_request(Program &p, Thread &t);
    void answer(Program &p, Thread &t, tz2p_reply &r);
    void answer(Program &p, Thread &t, std::int64_t result, std::int64_t a = 0, std::int64_t b = 0);
    void deliver(Program &p, int sig);
    void fire_due();
    Time next_due() const;
    bool node_call_in_flight() const;
    bool end_nonblocking_reads();
    void stalled(Program &p);
    void note(const Program &p, const std::string &what);
    Time clock_value(int clock) const;

    Session &s_;
    NodeFiles files_;
    std::vector<std::unique_ptr<Program>> progs_;
    std::uint64_t next_id_ = 1;
    double stall_seconds_ = 10;
};

}  // namespace tz2sim
