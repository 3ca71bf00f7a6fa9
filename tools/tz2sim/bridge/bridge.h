// `tz2sim serve`: the bridge. The virtual terminal runs in real time (or N
// times real time) and its node is a file, DIR/tzkeypad, in a FUSE mount, so
// an unmodified program opens, reads, writes and ioctls it as it would
// /dev/tzkeypad on the terminal; a control channel takes the shell's
// statements (key presses, cards, switches, expectations, status) with one
// acknowledgement a line, and the bridge's own: pause, resume, step (10 ms
// of simulated time), pace (off: as fast as possible while no program has
// the node open) and reboot. Pacing decides only when, in wall time,
// simulated time moves on; what the simulation does is the same.
//
// Threads: the simulation runs on the calling thread alone; FUSE's loop and
// the control channel post to it and are answered from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "panel_state.h"
#include "shell.h"

namespace tz2sim {

class BridgeQueue;
class Session;

// How the bridge's clock runs, for what an attachment shows: the run layer's
// view of it, which the panel's page is drawn from.
using BridgeClock = PanelState::Clock;

// Something that runs beside the bridge on the same terminal (the front
// panel): it posts to the bridge's queue from its own threads and looks at
// the session from the simulation thread after each round.
class BridgeAttachment {
  public:
    virtual ~BridgeAttachment() = default;
    // Before the session is made: what it must keep for the attachment.
    virtual void configure(SessionConfig &) {}
    // Before the bridge runs; false with `error` set when it cannot start.
    virtual bool start(BridgeQueue &q, std::string &error) = 0;
    // What it serves, for the bridge's first line (after start()).
    virtual std::string describe() const = 0;
    // On the simulation thread, between rounds.
    virtual void round(Session &s, const BridgeClock &clock) = 0;
    // After the bridge stopped; nothing is posted from then on.
    virtual void stop() = 0;
};

struct BridgeOptions {
    std::string mount;     // the directory the node appears in (may be empty with an attachment)
    std::string control;   // a Unix socket's path; empty: standard input
    double speed = 1;      // times real time; 0: as fast as possible (while no file is open)
    ShellOptions shell;    // seed, detail, VCD, module, loopback, reader
    int allow_other = -1;  // -1: when running as root
    bool reboot = false;   // load the module again after a board reset
    BridgeAttachment *attachment = nullptr;
};

// Exit status when FUSE cannot be used (this build, the machine, the mount).
constexpr int kBridgeUnavailable = 3;

// Serves until `quit` on the control channel, the end of standard input (when
// it is the channel), a signal that would end the process (SIGHUP, SIGINT,
// SIGTERM, ...) or a closed standard output; it always unmounts. 0 when
// every expectation held, 1 when one failed, 2 bad options,
// kBridgeUnavailable without FUSE.
int run_bridge(const BridgeOptions &opts, std::ostream &out, std::ostream &err);

}  // namespace tz2sim
