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
#include <thread>

namespace tz2sim {

ControlChannel::~ControlChannel() { stop(); }

std::string ControlChannel::ask(const std::string &line) {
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
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                const std::string a = ask(line);
                write(a);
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
        if (!pending.empty()) write(ask(pending));
        q_.post(StopRequest{"the control input ended"});
    });
}

bool ControlChannel::serve_socket(const std::string &path, std::string &error) {
    sockaddr_un addr{};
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
    const mode_t old = ::umask(0177);
    const int b = ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0 || ::listen(listen_fd_, 16) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    path_ = path;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

std::size_t ControlChannel::clients() const {
    std::lock_guard<std::mutex> l(m_);
    return clients_.size();
}

void ControlChannel::reap() {
    std::lock_guard<std::mutex> l(m_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();
        ::close(it->fd);
        it = clients_.erase(it);
    }
}

void ControlChannel::accept_loop() {
    const auto refuse = [](int fd, const std::string &why) {
        (void)!::send(fd, why.data(), why.size(), MSG_NOSIGNAL);
        ::close(fd);
    };
    while (!stopping_) {
        // Polled with a timeout, so that the clients that ended are reaped
        // even while nobody connects.
        pollfd p{listen_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        reap();
        if (stopping_) return;
        if (ready <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting client stays queued and is
                // taken once another has gone.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            if (stopping_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != ::geteuid() && cred.uid != 0)) {
            refuse(fd, "error: this control channel serves its own user only\n");
            continue;
        }
        std::lock_guard<std::mutex> l(m_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        if (clients_.size() >= kMaxClients) {
            refuse(fd, "error: too many control connections at once (at most " +
                           std::to_string(kMaxClients) + "); try again when one has ended\n");
            continue;
        }
        Client &c = clients_.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c] { client(c); });
    }
}

void ControlChannel::client(Client &c) {
    const int fd = c.fd;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        bool gone = false;
        while (!gone && (nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (stopping_) {
                gone = true;
                break;
            }
            const std::string a = ask(line);
            if (::send(fd, a.data(), a.size(), MSG_NOSIGNAL) < 0) gone = true;
        }
        if (gone) break;
    }
    c.ended = true;
}

void ControlChannel::stop() {
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> l(m_);
        for (Client &c : clients_) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (Client &c : clients_) c.thread.join();
    for (Client &c : clients_) ::close(c.fd);
    clients_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    if (reader_.joinable()) reader_.join();
}

}  // namespace tz2sim
