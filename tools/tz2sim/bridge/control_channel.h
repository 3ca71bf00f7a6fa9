// The bridge's control channel: lines of the shell's language from standard
// input or from clients of a Unix stream socket, each posted to the
// simulation thread; a client's next line is read only once the line before
// it has been answered (body lines, then one acknowledgement line), so a
// script stays in step with the virtual terminal.
//
// The socket is made with mode 0600 and a client is served only when its
// peer credentials show the bridge's own uid (or root): the channel drives
// the terminal, so it is not open to other local users.
//
// At most kMaxClients are served at once; a client beyond them is told so
// and closed. A client that ends is closed and its thread joined at once,
// and running out of descriptors only delays the next accept.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "bridge_queue.h"

namespace tz2sim {

class ControlChannel {
  public:
    using Writer = std::function<void(const std::string &)>;
    explicit ControlChannel(BridgeQueue &q) : q_(q) {}
    ~ControlChannel();
    ControlChannel(const ControlChannel &) = delete;
    ControlChannel &operator=(const ControlChannel &) = delete;

    // Reads lines from `fd` (standard input) on a thread of its own; answers
    // go to `write`. The end of the input asks the bridge to stop.
    void serve_stream(int fd, Writer write);
    // Listens on a Unix socket at `path` (which must not exist, or be a
    // socket left behind); false with `error` set when it cannot.
    bool serve_socket(const std::string &path, std::string &error);
    // Stops reading; clients are disconnected, the socket is removed.
    void stop();

    static constexpr std::size_t kMaxClients = 16;
    // Clients being served now (for tests and the status).
    std::size_t clients() const;

  private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> ended{false};
    };
    void accept_loop();
    void client(Client &c);
    void reap();                               // joins and closes the clients that ended
    std::string ask(const std::string &line);  // posts and waits for the answer

    BridgeQueue &q_;
    std::atomic<bool> stopping_{false};
    std::string path_;
    int listen_fd_ = -1;
    std::thread acceptor_, reader_;
    mutable std::mutex m_;
    std::list<Client> clients_;
};

}  // namespace tz2sim
