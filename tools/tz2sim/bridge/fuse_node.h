// The bridged node as a file in a FUSE 3 mount: DIR/tzkeypad. FUSE's
// requests become NodeRequests on the bridge's queue; each is answered when
// the simulation thread calls its reply, from that thread (the low-level API
// lets any thread reply), so the loop here never waits for the simulation and
// an interrupt from the kernel reaches the simulation while a read blocks.
//
// Without default_permissions the kernel leaves the permission check to us,
// so the module's node mode (0600, root) decides, as on the terminal; as
// root the mount has allow_other, so programs of every uid reach the bridge
// and meet that check.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "bridge_queue.h"

namespace tz2sim {

class FuseNode {
  public:
    explicit FuseNode(BridgeQueue &q);
    ~FuseNode();
    FuseNode(const FuseNode &) = delete;
    FuseNode &operator=(const FuseNode &) = delete;

    // Why FUSE cannot be used here (this build, /dev/fuse), or empty.
    static std::string unavailable();
    // Mounts on `dir` and starts the loop; false with `error` set otherwise.
    bool mount(const std::string &dir, bool allow_other, std::string &error);
    // Stops the loop: no request is read after it returns (replies still go).
    void stop_loop();
    // Unmounts; programs that still hold the file get ENOTCONN from then on.
    void unmount();

    struct Impl;

  private:
    BridgeQueue &q_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tz2sim
