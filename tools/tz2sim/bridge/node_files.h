// The bridged node's open files on the simulation thread. Each file a host
// program opens is one process of the virtual terminal, with the program's
// uid, that makes the program's calls one after the other: open, read,
// write, ioctl and close reach the module's file operations through the
// kernel model's VFS, with its owner and mode check.
//
// One process per open file (not per host pid) because the model's files
// belong to the process that opened them, and a host program may open the
// node from one thread and read it from another; two open files of one
// program (a reader and a writer) are two processes and may be in the
// module at once. A second call on a file while one is in the module (a
// second thread of the program) goes to another process sharing the file,
// so a write goes through while a read waits, as on the terminal.
//
// After a board reset the processes are gone: every call of a file opened
// before it fails with EIO, and its close succeeds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "bridge_queue.h"
#include "terminal.h"
#include "timeline.h"

namespace tz2sim {

class Session;

class NodeFiles {
  public:
    explicit NodeFiles(Session &s) : s_(s) {}

    // A request from FUSE, in the order of their ids.
    void submit(NodeRequest r);
    // After the simulation ran: replies to the calls that returned and
    // starts the next call of each file.
    void poll();
    // Ends every call (a signal), answers what waits, closes every file.
    void close_all();
    std::size_t open_files() const { return files_.size(); }

  private:
    // One call of a file at a time: the opener, or a process that shares
    // the file as a second thread of the program would.
    struct Thread {
        sim::Process *proc = nullptr;
        int fd = -1;
        NodeRequest current;
        std::shared_ptr<sim::Call> call;  // the call in progress
        bool busy() const { return call != nullptr; }
    };
    struct File {
        std::uint64_t id = 0;
        int uid = 0;
        int pid = 0;
        std::vector<Thread> threads;  // [0]: the opener's, which closes the file
        std::deque<NodeRequest> queue;
        bool busy() const {
            for (const Thread &t : threads)
                if (t.busy()) return true;
            return false;
        }
    };
    // Calls of one file at once at most (more wait for one to end).
    static constexpr std::size_t kThreadsPerFile = 8;
    // Processes kept for later opens; the others end.
    static constexpr std::size_t kIdleKept = 8;

    void start_next(File &f);
    void start(File &f, Thread &t, NodeRequest r);
    void finished(File &f, Thread &t);
    void answer(NodeRequest &r, NodeReply reply);
    void note(const File &f, const std::string &what, Detail d = Detail::Normal);
    // A process for a new file or thread; nullptr when the terminal has no
    // room for another (the opener gets EAGAIN, as from fork).
    sim::Process *process_for(int uid, int pid);
    void give_back(int uid, sim::Process *p);

    Session &s_;
    std::map<std::uint64_t, File> files_;
    std::uint64_t next_file_ = 1;
    std::uint64_t last_id_ = 0;
    std::set<std::uint64_t> early_interrupts_;  // interrupts that came before their request
    std::multimap<int, sim::Process *> idle_;   // processes whose file was closed, by uid
};

}  // namespace tz2sim
