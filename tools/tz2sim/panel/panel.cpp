#include "panel.h"

#include <atomic>
#include <chrono>

#include "bridge_queue.h"
#include "panel_state.h"
#include "session.h"

#if TZ2_HAVE_PANEL
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#endif

namespace tz2sim {

// The page's files, built into the binary (generated from panel_assets/).
struct PanelAsset {
    const char *path;
    const char *type;
    const unsigned char *data;
    std::size_t size;
};
const PanelAsset *panel_asset(const std::string &path);

std::string Panel::url() const {
    return "http://" + panel_host_name(o_.bind) + ":" + std::to_string(port_) + "/?token=" +
           o_.token;
}

#if !TZ2_HAVE_PANEL

struct Panel::Server {};
Panel::Panel(PanelOptions o) : o_(std::move(o)) {}
Panel::~Panel() = default;
std::string Panel::unavailable() {
    return "this tz2sim was built without the panel (Boost's headers were missing at build time)";
}
void Panel::configure(SessionConfig &) {}
bool Panel::start(BridgeQueue &, std::string &error) {
    error = unavailable();
    return false;
}
void Panel::round(Session &, const BridgeClock &) {}
void Panel::stop() {}

#else

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// How often the pages get the state: often enough for a lamp or a key to
// look immediate, seldom enough that the trace's rebuild stays cheap.
constexpr auto kUpdateEvery = std::chrono::milliseconds(40);
// A page that does not keep up gets a fresh window instead of a longer queue.
constexpr std::size_t kMaxQueued = 32;
constexpr std::size_t kMaxRequestBytes = 8 * 1024;
constexpr std::size_t kMaxMessageBytes = 1024;
// Connections (pages and plain requests) held at once: a share of the
// descriptors, so that no number of idle connections leaves the bridge
// without the ones its node and control channel need.
int max_connections() {
    rlimit rl{};
    long fds = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        fds = static_cast<long>(rl.rlim_cur);
    return static_cast<int>(std::clamp((fds - 48) / 2, 4L, 64L));
}

}  // namespace

class WsSession;

struct Panel::Server {
    PanelOptions o;
    int port = 0;
    BridgeQueue *q = nullptr;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};  // the next accept, after a failed one
    int connections = 0;           // the io thread's own count
    int max_connections = 64;
    std::thread thread;
    // The io thread's own: the pages connected.
    std::set<std::shared_ptr<WsSession>> sessions;
    std::atomic<bool> want_window{false};
    std::atomic<int> pages{0};  // sessions' size, for the simulation thread

    void accept();
    void broadcast(std::shared_ptr<const std::string> update,
                   std::shared_ptr<const std::string> window);
};

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(Panel::Server &srv, tcp::socket s) : srv_(srv), ws_(std::move(s)) {
        ++srv_.connections;
    }
    ~WsSession() { --srv_.connections; }

    void run(http::request<http::string_body> req) {
        ws_.read_message_max(kMaxMessageBytes);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->srv_.sessions.insert(self);
            self->srv_.pages = static_cast<int>(self->srv_.sessions.size());
            self->srv_.want_window = true;
            self->read();
        });
    }
    void send(std::shared_ptr<const std::string> m) {
        if (queue_.size() >= kMaxQueued) {
            queue_.resize(1);  // the one being written stays
            fresh = true;
            srv_.want_window = true;
            return;
        }
        queue_.push_back(std::move(m));
        if (queue_.size() == 1) write();
    }
    bool fresh = true;  // waits for a window before updates

  private:
    void read() {
        ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->closed();
            self->command(beast::buffers_to_string(self->buf_.data()));
            self->buf_.consume(self->buf_.size());
            self->read();
        });
    }
    void write() {
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->closed();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write();
                        });
    }
    void closed() {
        // Keys this page held are let go: a closed tab holds no key down.
        for (const char k : held_) post("release \"" + std::string(1, k) + "\"", nullptr);
        held_.clear();
        srv_.sessions.erase(shared_from_this());
        srv_.pages = static_cast<int>(srv_.sessions.size());
    }
    void command(const std::string &text) {
        std::string why;
        const std::optional<std::string> st = panel_statement(text, why);
        if (!st) {
            send(std::make_shared<const std::string>(
                "{\"type\":\"ack\",\"command\":" + json_string(text) +
                ",\"answer\":" + json_string("refused: " + why) + "}"));
            return;
        }
        // The key as checked: press "K" or release "K" (or release all).
        if (st->rfind("press \"", 0) == 0) held_.insert((*st)[7]);
        if (st->rfind("release \"", 0) == 0) held_.erase((*st)[9]);
        if (*st == "release all") held_.clear();
        std::weak_ptr<WsSession> me = shared_from_this();
        post(*st, [me, text, &ioc = srv_.ioc](const std::string &answer) {
            // On the simulation thread: the page hears back on the io thread.
            net::post(ioc, [me, text, answer] {
                if (auto s = me.lock())
                    s->send(std::make_shared<const std::string>(
                        "{\"type\":\"ack\",\"command\":" + json_string(text) +
                        ",\"answer\":" + json_string(answer) + "}"));
            });
        });
    }
    void post(const std::string &statement, std::function<void(const std::string &)> answer) {
        if (!answer) answer = [](const std::string &) {};
        srv_.q->post(ControlLine{statement, std::move(answer)});
    }

    Panel::Server &srv_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buf_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::set<char> held_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Panel::Server &srv, tcp::socket s) : srv_(srv), stream_(std::move(s)) {
        ++srv_.connections;
    }
    ~HttpSession() { --srv_.connections; }
    void read() {
        parser_.emplace();
        parser_->header_limit(kMaxRequestBytes);
        parser_->body_limit(kMaxRequestBytes);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buf_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec) self->handle(self->parser_->release());
                         });
    }

  private:
    void handle(http::request<http::string_body> req) {
        // Two Host headers could name two servers to two readers: none is taken.
        if (req.count(http::field::host) != 1)
            return reply(req, http::status::bad_request, "text/plain", "one Host header\n");
        const std::string host(req[http::field::host]);
        if (websocket::is_upgrade(req)) {
            const std::string origin(req[http::field::origin]);
            std::string target(req.target());
            const std::string path = target.substr(0, target.find('?'));
            if (path != "/ws" || req.count(http::field::origin) != 1 ||
                !panel_origin_allowed(host, origin, srv_.o.bind, srv_.port) ||
                !panel_token_allowed(target, srv_.o.token))
                return reply(req, http::status::forbidden, "text/plain",
                             "this panel takes WebSockets from its own page, with its token, "
                             "only\n");
            stream_.expires_never();
            std::make_shared<WsSession>(srv_, stream_.release_socket())->run(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return reply(req, http::status::method_not_allowed, "text/plain", "GET only\n");
        std::string target(req.target());
        if (const std::size_t q = target.find('?'); q != std::string::npos) target.resize(q);
        const PanelAsset *a = panel_asset(target == "/" ? "/index.html" : target);
        if (a == nullptr) return reply(req, http::status::not_found, "text/plain", "not here\n");
        reply(req, http::status::ok, a->type,
              std::string(reinterpret_cast<const char *>(a->data), a->size));
    }
    void reply(const http::request<http::string_body> &req, http::status st, const char *type,
               std::string body) {
        auto res = std::make_shared<http::response<http::string_body>>(st, req.version());
        res->set(http::field::server, "tz2sim panel");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                 "frame-ancestors 'none'");
        res->keep_alive(req.keep_alive());
        const std::size_t size = body.size();
        if (req.method() != http::verb::head) res->body() = std::move(body);
        res->prepare_payload();
        if (req.method() == http::verb::head) res->content_length(size);  // the GET's length
        http::async_write(
            stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                if (ec || !res->keep_alive()) {
                    beast::error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->read();
            });
    }

    Panel::Server &srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void Panel::Server::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: try again a little later
            // instead of at once and for ever.
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([this](beast::error_code e) {
                if (e != net::error::operation_aborted) accept();
            });
            return;
        }
        if (connections >= max_connections) {
            beast::error_code ignored;
            s.close(ignored);  // full: the newcomer goes, those served stay
        } else {
            std::make_shared<HttpSession>(*this, std::move(s))->read();
        }
        accept();
    });
}

void Panel::Server::broadcast(std::shared_ptr<const std::string> update,
                              std::shared_ptr<const std::string> window) {
    for (const auto &s : sessions) {
        if (s->fresh) {
            if (!window) continue;  // the next round brings one
            s->fresh = false;
            s->send(window);
        } else {
            s->send(update);
        }
    }
}

Panel::Panel(PanelOptions o) : o_(std::move(o)), state_(std::make_unique<PanelState>()) {}
Panel::~Panel() { stop(); }

std::string Panel::unavailable() { return {}; }

void Panel::configure(SessionConfig &cfg) { PanelState::configure(cfg); }

bool Panel::start(BridgeQueue &q, std::string &error) {
    if (o_.token.empty()) o_.token = panel_new_token();
    server_ = std::make_unique<Server>();
    server_->o = o_;
    server_->q = &q;
    beast::error_code ec;
    const net::ip::address addr = net::ip::make_address(o_.bind, ec);
    if (ec) {
        error = "the panel's address '" + o_.bind + "' is not an IP address";
        return false;
    }
    const tcp::endpoint ep(addr, static_cast<unsigned short>(o_.port));
    auto &acc = server_->acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "the panel cannot listen on " + o_.bind + ":" + std::to_string(o_.port) + ": " +
                ec.message();
        return false;
    }
    port_ = server_->port = acc.local_endpoint().port();
    server_->max_connections = max_connections();
    server_->accept();
    server_->thread = std::thread([srv = server_.get()] { srv->ioc.run(); });
    return true;
}

void Panel::round(Session &s, const BridgeClock &clock) {
    if (!server_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_update_) return;
    next_update_ = now + kUpdateEvery;
    if (server_->pages == 0 && !server_->want_window) {
        state_->skip(s);  // nobody to show it to: the trace is not rebuilt
        return;
    }
    auto update = std::make_shared<const std::string>(state_->update(s, clock));
    std::shared_ptr<const std::string> window;
    if (server_->want_window.exchange(false))
        window = std::make_shared<const std::string>(state_->window(s, clock));
    net::post(server_->ioc,
              [srv = server_.get(), update, window] { srv->broadcast(update, window); });
}

void Panel::stop() {
    if (!server_) return;
    server_->ioc.stop();
    if (server_->thread.joinable()) server_->thread.join();
    server_.reset();
}

#endif

}  // namespace tz2sim
