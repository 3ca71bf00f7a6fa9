#include "fuse_node.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tz2/tz2_keypad.h"

#if TZ2_HAVE_FUSE
#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>
#endif

namespace tz2sim {

#if !TZ2_HAVE_FUSE

struct FuseNode::Impl {};
FuseNode::FuseNode(BridgeQueue &q) : q_(q) {}
FuseNode::~FuseNode() = default;
std::string FuseNode::unavailable() {
    return "this tz2sim was built without FUSE (a cross build, or libfuse3-dev was missing "
           "when it was built)";
}
bool FuseNode::mount(const std::string &, bool, std::string &error) {
    error = unavailable();
    return false;
}
void FuseNode::stop_loop() {}
void FuseNode::unmount() {}

#else

namespace {

constexpr fuse_ino_t kNodeIno = 2;

}  // namespace

struct FuseNode::Impl {
    BridgeQueue &q;
    fuse_session *se = nullptr;
    std::thread loop;
    int wake[2] = {-1, -1};
    std::atomic<std::uint64_t> next_id{1};
    bool mounted = false;

    explicit Impl(BridgeQueue &queue) : q(queue) {}

    static Impl &of(fuse_req_t req) { return *static_cast<Impl *>(fuse_req_userdata(req)); }

    static void on_interrupt(fuse_req_t req, void *data) {
        NodeRequest r;
        r.op = NodeRequest::Op::Interrupt;
        r.target = reinterpret_cast<std::uintptr_t>(data);
        of(req).q.post(std::move(r));
    }

    // Posts a request to the simulation; `interruptible` ones learn of the
    // kernel's interrupt. The callback is registered before the request is
    // posted: after that the simulation thread may already have replied,
    // and the request is gone.
    static void post(fuse_req_t req, NodeRequest r, bool interruptible) {
        Impl &self = of(req);
        r.id = self.next_id++;
        const fuse_ctx *ctx = fuse_req_ctx(req);
        r.uid = static_cast<int>(ctx->uid);
        r.pid = static_cast<int>(ctx->pid);
        if (interruptible)
            fuse_req_interrupt_func(req, on_interrupt, reinterpret_cast<void *>(r.id));
        self.q.post(std::move(r));
    }

    // Replies with the error when the call failed.
    static bool failed(fuse_req_t req, const NodeReply &rep) {
        if (rep.result >= 0) return false;
        fuse_reply_err(req, static_cast<int>(-rep.result));
        return true;
    }

    static struct stat node_stat(const NodeAttr &a) {
        struct stat st {};
        st.st_ino = kNodeIno;
        // A regular file: FUSE has no character devices of its own, and a
        // device node here would be opened as the host's device 241,0.
        st.st_mode = S_IFREG | (a.mode & 0777u);
        st.st_nlink = 1;
        st.st_uid = static_cast<uid_t>(a.uid);
        st.st_gid = static_cast<gid_t>(a.gid);
        return st;
    }
    static struct stat root_stat() {
        struct stat st {};
        st.st_ino = FUSE_ROOT_ID;
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
        return st;
    }

    static void init(void *, fuse_conn_info *conn) {
        // O_TRUNC comes with the open (a shell's "> node" works) instead of
        // as a truncate the node has no meaning for.
        if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
        // A write reaches the module whole up to the process buffer's size.
        conn->max_write = 64 * 1024;
    }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
        if (parent != FUSE_ROOT_ID || std::strcmp(name, TZ2_NODE_NAME) != 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        NodeRequest r;
        r.op = NodeRequest::Op::Lookup;
        r.reply = [req](const NodeReply &rep) {
            if (failed(req, rep)) return;
            fuse_entry_param e{};
            e.ino = kNodeIno;
            e.attr = node_stat(rep.attr);
            fuse_reply_entry(req, &e);
        };
        post(req, std::move(r), false);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
        if (ino == FUSE_ROOT_ID) {
            const struct stat st = root_stat();
            fuse_reply_attr(req, &st, 0);
            return;
        }
        NodeRequest r;
        r.op = NodeRequest::Op::Lookup;
        r.reply = [req](const NodeReply &rep) {
            if (failed(req, rep)) return;
            const struct stat st = node_stat(rep.attr);
            fuse_reply_attr(req, &st, 0);
        };
        post(req, std::move(r), false);
    }

    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
        if (ino != FUSE_ROOT_ID) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        struct Entry {
            const char *name;
            struct stat st;
        };
        struct stat node {};
        node.st_ino = kNodeIno;
        node.st_mode = S_IFREG;
        const Entry entries[] = {{".", root_stat()}, {"..", root_stat()}, {TZ2_NODE_NAME, node}};
        std::vector<char> buf(size);
        std::size_t used = 0;
        for (off_t i = off; i < 3; ++i) {
            const std::size_t n = fuse_add_direntry(req, buf.data() + used, size - used,
                                                    entries[i].name, &entries[i].st, i + 1);
            if (n > size - used) break;
            used += n;
        }
        fuse_reply_buf(req, buf.data(), used);
    }

    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
        if (ino != kNodeIno) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        NodeRequest r;
        r.op = NodeRequest::Op::Open;
        r.flags = static_cast<unsigned>(fi->flags) & ~static_cast<unsigned>(O_TRUNC);
        r.reply = [req](const NodeReply &rep) {
            if (failed(req, rep)) return;
            // Every read and write goes to the module as the program made
            // it: no page cache, no read-ahead, and no file position at all
            // (a stream), so that the kernel holds no position lock while a
            // read waits and a second thread's write on the file goes
            // through. libfuse's own open reply cannot say "stream".
            fuse_open_out out{};
            out.fh = rep.file;
            out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE | FOPEN_STREAM;
            iovec iov{&out, sizeof out};
            fuse_reply_iov(req, &iov, 1);
        };
        post(req, std::move(r), true);
    }

    static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info *fi) {
        // Only a program's read(2) may take an event. The kernel's own reads
        // into its page cache (read-ahead, fadvise, a mapping's fault,
        // splice, sendfile) carry no lock owner, and a direct read always
        // does: those fail at once, so that no page stays locked waiting for
        // an event (which would hold every open of the node in D state).
        if (fi->lock_owner == 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        NodeRequest r;
        r.op = NodeRequest::Op::Read;
        r.file = fi->fh;
        r.size = size;
        r.reply = [req](const NodeReply &rep) {
            if (!failed(req, rep)) fuse_reply_buf(req, rep.data.data(), rep.data.size());
        };
        post(req, std::move(r), true);
    }

    static void write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t,
                      fuse_file_info *fi) {
        NodeRequest r;
        r.op = NodeRequest::Op::Write;
        r.file = fi->fh;
        r.data.assign(buf, size);
        r.reply = [req](const NodeReply &rep) {
            if (!failed(req, rep)) fuse_reply_write(req, static_cast<std::size_t>(rep.result));
        };
        post(req, std::move(r), true);
    }

    static void ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, fuse_file_info *fi,
                      unsigned flags, const void *, size_t, size_t) {
        if (flags & FUSE_IOCTL_DIR) {
            fuse_reply_err(req, ENOTTY);
            return;
        }
        NodeRequest r;
        r.op = NodeRequest::Op::Ioctl;
        r.file = fi->fh;
        r.cmd = cmd;
        // The terminal's unsigned long is 32 bits wide.
        r.arg = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg) & 0xFFFFFFFFu);
        r.reply = [req](const NodeReply &rep) {
            if (!failed(req, rep)) fuse_reply_ioctl(req, static_cast<int>(rep.result), nullptr, 0);
        };
        post(req, std::move(r), true);
    }

    // access() answers as an open with those permissions would (F_OK: the
    // node is there); the mount's root is the host's plain directory.
    static void access(fuse_req_t req, fuse_ino_t ino, int mask) {
        if (ino == FUSE_ROOT_ID) {
            fuse_reply_err(req, 0);
            return;
        }
        NodeRequest r;
        r.op = NodeRequest::Op::Access;
        r.flags = static_cast<unsigned>(mask);
        r.reply = [req](const NodeReply &rep) {
            fuse_reply_err(req, static_cast<int>(-rep.result));
        };
        post(req, std::move(r), false);
    }

    // The node's owner, mode, size and times are the module's: chmod, chown,
    // truncate and utimes are refused as on a device the driver owns.
    static void setattr(fuse_req_t req, fuse_ino_t, struct stat *, int, fuse_file_info *) {
        fuse_reply_err(req, EPERM);
    }

    static void release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
        NodeRequest r;
        r.op = NodeRequest::Op::Release;
        r.file = fi->fh;
        r.reply = [req](const NodeReply &) { fuse_reply_err(req, 0); };
        post(req, std::move(r), false);
    }

    void run() {
        fuse_buf buf{};
        pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {wake[0], POLLIN, 0}};
        while (!fuse_session_exited(se)) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            if (fds[0].revents == 0) continue;
            const int n = fuse_session_receive_buf(se, &buf);
            if (n == -EINTR || n == -EAGAIN) continue;
            if (n <= 0) break;  // unmounted from outside, or an error
            fuse_session_process_buf(se, &buf);
        }
        std::free(buf.mem);
    }
};

FuseNode::FuseNode(BridgeQueue &q) : q_(q) {}

FuseNode::~FuseNode() {
    stop_loop();
    unmount();
}

std::string FuseNode::unavailable() {
    if (::access("/dev/fuse", F_OK) != 0)
        return "there is no /dev/fuse on this machine (load the fuse kernel module, or run the "
               "container with --device /dev/fuse)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return {};
}

bool FuseNode::mount(const std::string &dir, bool allow_other, std::string &error) {
    error = unavailable();
    if (!error.empty()) return false;
    impl_ = std::make_unique<Impl>(q_);
    fuse_lowlevel_ops ops{};
    ops.init = Impl::init;
    ops.lookup = Impl::lookup;
    ops.getattr = Impl::getattr;
    ops.readdir = Impl::readdir;
    ops.open = Impl::open;
    ops.read = Impl::read;
    ops.write = Impl::write;
    ops.ioctl = Impl::ioctl;
    ops.release = Impl::release;
    ops.access = Impl::access;
    ops.setattr = Impl::setattr;
    // No poll: the module's file operations have none, and a 2.4 kernel
    // then reports the file always readable and writable; FUSE does the
    // same when the file system has no poll.
    std::vector<std::string> words = {"tz2sim", "-o", "fsname=tz2sim,subtype=tz2sim"};
    if (allow_other) words.insert(words.end(), {"-o", "allow_other"});
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    impl_->se = fuse_session_new(&args, &ops, sizeof ops, impl_.get());
    fuse_opt_free_args(&args);  // the copies fuse_session_new may have made
    if (impl_->se == nullptr) {
        error = "the FUSE session could not be made";
        impl_.reset();
        return false;
    }
    if (fuse_session_mount(impl_->se, dir.c_str()) != 0) {
        error = "FUSE could not mount on " + dir + " (see the message above)";
        fuse_session_destroy(impl_->se);
        impl_.reset();
        return false;
    }
    impl_->mounted = true;
    if (::pipe(impl_->wake) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        unmount();
        return false;
    }
    impl_->loop = std::thread([this] { impl_->run(); });
    return true;
}

void FuseNode::stop_loop() {
    if (!impl_ || !impl_->loop.joinable()) return;
    const char c = 1;
    (void)!::write(impl_->wake[1], &c, 1);
    impl_->loop.join();
}

void FuseNode::unmount() {
    if (!impl_) return;
    stop_loop();
    if (impl_->mounted) {
        fuse_session_unmount(impl_->se);
        impl_->mounted = false;
    }
    fuse_session_destroy(impl_->se);
    for (int fd : impl_->wake)
        if (fd >= 0) ::close(fd);
    impl_.reset();
}

#endif

}  // namespace tz2sim
