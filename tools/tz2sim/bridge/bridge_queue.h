// What the bridge's other threads hand to the simulation thread: requests on
// the node (from FUSE), control lines, and the request to stop. Only the
// simulation thread touches the virtual terminal; the others post here and
// get their answer through a callback that the simulation thread calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

namespace tz2sim {

// Attributes of the bridged node, as the virtual terminal's VFS has them.
struct NodeAttr {
    unsigned mode = 0;  // permission bits
    int uid = 0;
    int gid = 0;
};

struct NodeReply {
    long result = 0;         // 0 or a count; a negative errno
    std::string data;        // what a read delivered
    std::uint64_t file = 0;  // open: the bridge's handle of the new file
    NodeAttr attr;           // lookup
};

struct NodeRequest {
    enum class Op { Lookup, Access, Open, Read, Write, Ioctl, Release, Interrupt };
    Op op = Op::Lookup;
    std::uint64_t id = 0;      // in the order FUSE handed them over
    std::uint64_t file = 0;    // read, write, ioctl, release: from open's reply
    std::uint64_t target = 0;  // interrupt: the request it interrupts
    int uid = 0;               // the calling program's
    int pid = 0;
    unsigned flags = 0;    // open; access: the mask
    std::size_t size = 0;  // read
    std::string data;      // write
    unsigned cmd = 0;      // ioctl
    unsigned long arg = 0;
    std::function<void(const NodeReply &)> reply;  // called once, on the simulation thread
};

// One line of the control channel; `answer` gets what the line produced:
// body lines (each beginning with two blanks) and one acknowledgement line.
struct ControlLine {
    std::string text;
    std::function<void(const std::string &)> answer;
};

struct StopRequest {
    std::string why;
};

using BridgeItem = std::variant<NodeRequest, ControlLine, StopRequest>;

class BridgeQueue {
  public:
    void post(BridgeItem item) {
        {
            std::lock_guard<std::mutex> l(m_);
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
    }
    // Everything posted so far; waits until `until` when nothing is there.
    std::deque<BridgeItem> take(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_until(l, until, [this] { return !items_.empty(); });
        std::deque<BridgeItem> out;
        out.swap(items_);
        return out;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<BridgeItem> items_;
};

}  // namespace tz2sim
