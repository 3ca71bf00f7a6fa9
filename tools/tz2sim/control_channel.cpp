/*
 * Turns lines of text from a stream or from Unix socket clients into queue entries for the
 * simulation, and carries each answer back to its sender. Each source has a thread that splits its
 * input at newlines and waits in ask(), so one source's lines are answered in order while those of
 * different sources may interleave. The threads share stopping_: stop() sets it, wakes threads
 * blocked on sockets by shutting those down, and joins them before closing the descriptors they
 * use.
 */
#include "control_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

namespace tz2sim {

ControlChannel::~ControlChannel() { stop(); }

std::string ControlChannel::ask(const std::string &line) {
    // The callback shares ownership of the promise because ask() may give up on a stop while the
    // queued line still holds the callback; a late answer then still has a promise to set.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> f = answer->get_future();
    q_.post(ControlLine{line, [answer](const std::string &a) { answer->set_value(a); }});
    // The simulation answers every line it takes; one posted as the bridge
    // stops may never be taken.
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stopping_) return "error the bridge stopped\n";
    return f.get();
}

void ControlChannel::serve_stream(int fd, Writer write) {
    // Polled with a timeout, so that stop() can end the reader and join it.
    reader_ = std::thread([this, fd, write] {
        std::string pending;
        for (;;) {
            std::size_t nl;
            // Whole lines are used up before the next poll: after reading "a\nb\nc", two are asked
            // and "c" waits in pending.
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                const std::string a = ask(line);
                write(a);
                // Leaving here posts no StopRequest and drops whatever is still in pending.
                if (stopping_ || a == "ok bye\n") return;
            }
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (stopping_) return;
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) continue;
            char buf[4096];
            const ssize_t n = r < 0 ? -1 : ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        // A last line without a newline is still asked, and answered before the stop request is
        // posted.
        if (!pending.empty()) write(ask(pending));
        q_.post(StopRequest{"the control input ended"});
    });
}

bool ControlChannel::serve_socket(const std::string &path, std::string &error) {
    sockaddr_un addr{};
    // The bound leaves room for the closing zero, which the zeroed addr already holds.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "the control socket's path must have 1 to " +
                std::to_string(sizeof addr.sun_path - 1) + " characters";
        return false;
    }
    // Only a socket left behind by an earlier run is replaced, never a file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // bind() takes the mask off the new file's mode, so the socket is 0600 from the start. The
    // mask belongs to the whole process, hence the immediate restore.
    const mode_t old = ::umask(0177);
    const int b = ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0 || ::listen(listen_fd_, 4) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Set only after success, so stop() never unlinks a path this object did not bind.
    path_ = path;
    acceptor_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // stop() shut the socket down
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                (cred.uid != ::geteuid() && cred.uid != 0)) {
                const char *no = "error: this control channel serves its own user only\n";
                (void)!::send(fd, no, std::strlen(no), MSG_NOSIGNAL);
                ::close(fd);
                continue;
            }
            std::lock_guard<std::mutex> l(m_);
            // Once stop() has joined this thread the lists no longer grow, so it can walk clients_
            // without the lock.
            if (stopping_) {
                ::close(fd);
                return;
            }
            client_fds_.push_back(fd);
            clients_.emplace_back([this, fd] { client(fd); });
        }
    });
    return true;
}

// Leaves fd open on return; stop() closes it after the join, so the number in client_fds_ still
// means this connection.
void ControlChannel::client(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (stopping_) return;
            const std::string a = ask(line);
            if (::send(fd, a.data(), a.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
}

void ControlChannel::stop() {
    // A second call, such as the destructor's after an explicit stop(), returns here.
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> l(m_);
        for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : clients_) t.join();
    for (int fd : client_fds_) ::close(fd);
    client_fds_.clear();
    clients_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    if (reader_.joinable()) reader_.join();
}

}  // namespace tz2sim
