// The front panel: one page, served over HTTP on 127.0.0.1 (unless told
// otherwise), that shows the virtual terminal the bridge runs and drives it.
// A WebSocket carries the page's clicks in and the terminal's state out.
//
// Every page connected is a control client, all in step: each gets the same
// state, and the clicks of all of them become statements on the bridge's one
// queue, carried out in the order they arrive by the same statement
// executor as the control channel's lines. What a page sends is a small
// command ("press 5", "set hook low", "card 26 12 3456"), checked here word
// by word; the statement is built from the checked values, never from the
// page's text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bridge.h"

namespace tz2sim {

struct PanelOptions {
    std::string bind = "127.0.0.1";  // the address to listen on
    int port = 0;                    // 0: a free port, chosen at start
    // The secret the page's URL carries (?token=...): any local user can
    // reach the port, only who was shown the URL may drive the terminal.
    // Empty: a new random one at each start.
    std::string token;
};

class Panel : public BridgeAttachment {
  public:
    explicit Panel(PanelOptions o);
    ~Panel() override;
    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;

    // Whether this build can serve the panel, and why not.
    static std::string unavailable();

    void configure(SessionConfig &cfg) override;
    bool start(BridgeQueue &q, std::string &error) override;
    std::string describe() const override { return "panel on " + url(); }
    void round(Session &s) override;
    void stop() override;
    int port() const { return port_; }
    std::string url() const;  // with the token
    const std::string &token() const { return o_.token; }

    struct Server;

  private:
    PanelOptions o_;
    int port_ = 0;
    std::unique_ptr<Server> server_;
    std::unique_ptr<class PanelState> state_;
    std::chrono::steady_clock::time_point next_update_{};
};

// A page's command turned into a statement of the scenario language, or
// std::nullopt with `why` set when the command is not one the page may send.
std::optional<std::string> panel_statement(const std::string &command, std::string &why);

// An address as a URL's host: an IPv6 address in brackets.
inline std::string panel_host_name(const std::string &address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Whether a WebSocket upgrade may be accepted: the Host header names the
// panel's own address and port (or localhost when it listens on loopback),
// and the Origin header is that same http:// origin.
bool panel_origin_allowed(const std::string &host, const std::string &origin,
                          const std::string &bind, int port);

// A new token: 128 random bits as 32 hexadecimal digits.
std::string panel_new_token();
// The token in a file (its first line, without surrounding blanks), or
// std::nullopt with `why`: a token is 16 to 256 of A-Z a-z 0-9 - _ . ~,
// which a URL carries as they are.
std::optional<std::string> panel_token_from_file(const std::string &path, std::string &why);
// Whether a request's target ("/ws?token=...") carries the token; the
// comparison takes the same time wherever the first difference is.
bool panel_token_allowed(const std::string &target, const std::string &token);

}  // namespace tz2sim
