// `tz2sim serve`: the bridge. The virtual terminal runs in real time (or N
// times real time) and its node is a file, DIR/tzkeypad, in a FUSE mount, so
// an unmodified program opens, reads, writes and ioctls it as it would
// /dev/tzkeypad on the terminal; a control channel takes the shell's
// statements (key presses, cards, switches, expectations, status) with one
// acknowledgement a line.
//
// Threads: the simulation runs on the calling thread alone; FUSE's loop and
// the control channel post to it and are answered from it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "shell.h"

namespace tz2sim {

struct BridgeOptions {
    std::string mount;     // the directory the node appears in
    std::string control;   // a Unix socket's path; empty: standard input
    double speed = 1;      // times real time
    ShellOptions shell;    // seed, detail, VCD, module, loopback, reader
    int allow_other = -1;  // -1: when running as root
};

// Exit status when FUSE cannot be used (this build, the machine, the mount).
constexpr int kBridgeUnavailable = 3;

// Serves until `quit` on the control channel, the end of standard input (when
// it is the channel), SIGINT or SIGTERM. 0 when every expectation held, 1 when
// one failed, 2 bad options, kBridgeUnavailable without FUSE.
int run_bridge(const BridgeOptions &opts, std::ostream &out, std::ostream &err);

}  // namespace tz2sim
