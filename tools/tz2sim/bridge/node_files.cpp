#include "node_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "session.h"
#include "tz2/tz2_keypad.h"

namespace tz2sim {

namespace {

// The kernel's restart codes: a signal ended the call. FUSE carries only
// errors above -512 back to the program, and whether the terminal's kernel
// would restart the call depends on the program's SA_RESTART, which the
// bridge cannot see; EINTR is what a program without it gets on the terminal.
long user_result(long r) { return r <= -512 && r >= -516 ? -EINTR : r; }

// What an open asking the permissions of access()'s mask would meet: the
// owner, group or other bits (a user's group is its uid on the terminal),
// root passing every read and write check; nothing may execute the node.
long access_result(const NodeAttr &a, int uid, unsigned mask, bool present) {
    constexpr unsigned kX = 1, kW = 2, kR = 4;
    if ((mask & (kR | kW | kX)) == 0) return 0;  // F_OK: it is there
    if ((mask & kX) != 0 && (a.mode & 0111u) == 0) return -EACCES;
    if (uid != 0) {
        const unsigned perm = uid == a.uid   ? (a.mode >> 6) & 7
                              : uid == a.gid ? (a.mode >> 3) & 7
                                             : a.mode & 7;
        if ((perm & mask) != (mask & 7)) return -EACCES;
    }
    return present ? 0 : -ENODEV;
}

}  // namespace

void NodeFiles::answer(NodeRequest &r, NodeReply reply) {
    reply.result = user_result(reply.result);
    if (r.reply) r.reply(reply);
    r.reply = nullptr;
}

void NodeFiles::note(const File &f, const std::string &what, Detail d) {
    s_.timeline().add(s_.now(), d, "pid " + std::to_string(f.pid) + " " + what);
}

sim::Process *NodeFiles::process_for(int uid, int pid) {
    // Those of an earlier boot are gone with it.
    for (auto it = idle_.begin(); it != idle_.end();)
        it = it->second->gone() ? idle_.erase(it) : std::next(it);
    auto it = idle_.find(uid);
    if (it != idle_.end()) {
        sim::Process *p = it->second;
        idle_.erase(it);
        return p;
    }
    sim::Terminal &t = s_.terminal();
    if (!t.room_for_process() && !idle_.empty()) {
        // Another uid's idle process makes room.
        t.release(*idle_.begin()->second);
        idle_.erase(idle_.begin());
    }
    if (!t.room_for_process()) return nullptr;
    return &t.spawn(uid, "host-" + std::to_string(pid));
}

void NodeFiles::give_back(int uid, sim::Process *p) {
    if (p->gone() || idle_.size() >= kIdleKept) {
        s_.terminal().release(*p);
        return;
    }
    idle_.emplace(uid, p);
}

void NodeFiles::submit(NodeRequest r) {
    using Op = NodeRequest::Op;
    if (r.op == Op::Interrupt) {
        for (auto &[id, f] : files_) {
            for (Thread &t : f.threads)
                if (t.call && !t.call->done && t.current.id == r.target) {
                    // Any signal ends the module's interruptible wait.
                    t.proc->signal(SIGINT);
                    return;
                }
            for (auto it = f.queue.begin(); it != f.queue.end(); ++it)
                if (it->id == r.target && it->op != Op::Release) {
                    answer(*it, {-EINTR, {}, 0, {}});
                    f.queue.erase(it);
                    return;
                }
        }
        // One that overtook its request waits for it; a late one is dropped.
        if (r.target > last_id_) early_interrupts_.insert(r.target);
        return;
    }
    last_id_ = std::max(last_id_, r.id);
    const bool interrupted = early_interrupts_.erase(r.id) != 0;
    if (r.op == Op::Lookup || r.op == Op::Access) {
        // Without the module (before a load, after a reset) the node is shown
        // as the module makes it, and opening it fails with ENODEV.
        const sim::DevNode *n = s_.terminal().device_node(TZ2_NODE_NAME);
        const NodeAttr attr = n != nullptr ? NodeAttr{n->mode & 07777u, n->owner_uid, n->owner_gid}
                                           : NodeAttr{TZ2_NODE_PERMS, 0, 0};
        NodeReply rep;
        rep.attr = attr;
        if (r.op == Op::Access) rep.result = access_result(attr, r.uid, r.flags, n != nullptr);
        answer(r, rep);
        return;
    }
    if (r.op == Op::Open) {
        if (interrupted) {
            answer(r, {-EINTR, {}, 0, {}});
            return;
        }
        if (s_.terminal().device_node(TZ2_NODE_NAME) == nullptr) {
            // No driver behind the node: a character device's open says so.
            answer(r, {-ENODEV, {}, 0, {}});
            return;
        }
        sim::Process *p = process_for(r.uid, r.pid);
        if (p == nullptr) {
            note(File{0, r.uid, r.pid, {}, {}},
                 "(uid " + std::to_string(r.uid) + ") open " TZ2_NODE_PATH
                 " = -11 (EAGAIN): the terminal has no room for another process");
            answer(r, {-EAGAIN, {}, 0, {}});
            return;
        }
        const std::uint64_t id = next_file_++;
        File &f = files_[id];
        f.id = id;
        f.uid = r.uid;
        f.pid = r.pid;
        f.threads.reserve(kThreadsPerFile);
        f.threads.push_back(Thread{p, -1, {}, nullptr});
        f.queue.push_back(std::move(r));
        start_next(f);
        return;
    }
    auto it = files_.find(r.file);
    if (it == files_.end()) {
        answer(r, {-EBADF, {}, 0, {}});
        return;
    }
    if (interrupted && r.op != Op::Release) {
        answer(r, {-EINTR, {}, 0, {}});
        return;
    }
    it->second.queue.push_back(std::move(r));
    start_next(it->second);
}

void NodeFiles::start_next(File &f) {
    using Op = NodeRequest::Op;
    while (!f.queue.empty()) {
        const Op op = f.queue.front().op;
        Thread *t = nullptr;
        if (op == Op::Open || op == Op::Release) {
            // The open and the close are the opener's; the close waits for
            // every other call of the file (FUSE sends it after them anyway).
            if (f.busy()) return;
            if (op == Op::Release) {
                for (std::size_t i = 1; i < f.threads.size(); ++i) {
                    f.threads[i].proc->drop_shared(f.threads[i].fd);
                    give_back(f.uid, f.threads[i].proc);
                }
                f.threads.resize(1);
            }
            t = &f.threads[0];
        } else {
            // A second call while one is in the module: a second thread of
            // the program, on the same file, as on the terminal.
            for (Thread &x : f.threads)
                if (!x.busy()) {
                    t = &x;
                    break;
                }
            if (t == nullptr && f.threads.size() < kThreadsPerFile && f.threads[0].fd >= 0) {
                sim::Process *p = process_for(f.uid, f.pid);
                if (p != nullptr) {
                    const int fd = f.threads[0].proc->share(f.threads[0].fd, *p);
                    if (fd >= 0) {
                        f.threads.push_back(Thread{p, fd, {}, nullptr});
                        t = &f.threads.back();
                    } else {
                        give_back(f.uid, p);
                    }
                }
            }
            if (t == nullptr) return;  // the next to end takes it
        }
        NodeRequest r = std::move(f.queue.front());
        f.queue.pop_front();
        start(f, *t, std::move(r));
    }
}

void NodeFiles::start(File &f, Thread &t, NodeRequest req) {
    using Op = NodeRequest::Op;
    (void)f;
    t.current = std::move(req);
    sim::Process &p = *t.proc;
    const NodeRequest &r = t.current;
    switch (r.op) {
        case Op::Open: {
            const unsigned flags = r.flags;
            t.call = p.start_program(
                [&p, flags](sim::Call &c) { c.result = p.sys_open(TZ2_NODE_PATH, flags); });
            break;
        }
        case Op::Read:
            t.call = p.start_read(t.fd, std::min<std::size_t>(r.size, sim::Process::kBufferSize));
            break;
        case Op::Write: {
            const std::size_t n = std::min<std::size_t>(r.data.size(), sim::Process::kBufferSize);
            p.poke(sim::Process::kBuffer, r.data.substr(0, n));
            t.call = p.start_write(t.fd, sim::Process::kBuffer, n);
            break;
        }
        case Op::Ioctl:
            t.call = p.start_ioctl(t.fd, r.cmd, r.arg);
            break;
        case Op::Release: {
            const int fd = t.fd;
            t.call = p.start_program([&p, fd](sim::Call &c) { c.result = p.sys_close(fd); });
            break;
        }
        default:
            break;
    }
}

void NodeFiles::finished(File &f, Thread &t) {
    using Op = NodeRequest::Op;
    NodeRequest &r = t.current;
    const long res = t.call->result;
    const std::string result =
        describe_errno(res) + (user_result(res) != res ? ", the program gets EINTR" : "");
    NodeReply rep{res, {}, 0, {}};
    switch (r.op) {
        case Op::Open:
            note(f, "(uid " + std::to_string(f.uid) + ") open " TZ2_NODE_PATH " = " + result);
            if (res >= 0) {
                t.fd = static_cast<int>(res);
                rep.result = 0;
                rep.file = f.id;
            }
            break;
        case Op::Read:
            if (res > 0) rep.data = t.call->data;
            // A program's own timer interrupts its reads often: verbose only.
            note(f, res > 0 ? "read " + quote(rep.data) : "read = " + result,
                 user_result(res) == -EINTR ? Detail::Verbose : Detail::Normal);
            break;
        case Op::Write:
            note(f, "write " + quote(r.data) + " = " + result);
            break;
        case Op::Ioctl:
            note(f, "ioctl " + std::to_string(r.cmd) + " arg " + std::to_string(r.arg) + " = " +
                        result);
            break;
        case Op::Release:
            note(f, "close = " + result);
            rep.result = 0;
            break;
        default:
            break;
    }
    answer(r, rep);
    t.call = nullptr;
}

void NodeFiles::poll() {
    using Op = NodeRequest::Op;
    for (auto it = files_.begin(); it != files_.end();) {
        File &f = it->second;
        bool gone = false, ended = false;
        for (Thread &t : f.threads) {
            if (!t.call || !t.call->done) continue;
            const Op op = t.current.op;
            const bool failed_open = op == Op::Open && t.call->result < 0;
            finished(f, t);
            ended = true;
            if (op == Op::Release || failed_open) gone = true;
        }
        if (gone) {
            // What came after the close (nothing should) finds no file.
            for (NodeRequest &q : f.queue) answer(q, {-EBADF, {}, 0, {}});
            for (Thread &t : f.threads) give_back(f.uid, t.proc);
            it = files_.erase(it);
            continue;
        }
        if (ended) {
            start_next(f);
            // A call that ended at once (after a reset) is answered now.
            if (std::any_of(f.threads.begin(), f.threads.end(),
                            [](const Thread &t) { return t.call && t.call->done; }))
                continue;
        }
        ++it;
    }
}

void NodeFiles::close_all() {
    for (auto &[id, f] : files_) {
        for (NodeRequest &q : f.queue)
            answer(q, {q.op == NodeRequest::Op::Release ? 0 : -EINTR, {}, 0, {}});
        f.queue.clear();
        for (Thread &t : f.threads)
            if (t.call && !t.call->done) t.proc->signal(SIGKILL);
    }
    sim::Terminal &term = s_.terminal();
    const auto settled = [this] {
        for (auto &[id, f] : files_)
            for (Thread &t : f.threads)
                if (t.call && !t.call->done) return false;
        return true;
    };
    term.run_until(settled, sim::seconds(1));
    poll();
    for (auto &[id, f] : files_) {
        if (f.busy() || f.threads.empty() || f.threads[0].fd < 0) continue;
        NodeRequest close;
        close.op = NodeRequest::Op::Release;
        f.queue.push_back(std::move(close));
        start_next(f);
    }
    term.run_until(settled, sim::seconds(1));
    poll();
}

}  // namespace tz2sim
