#include "cpu/gdb_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <fcntl.h>

#include "cpu/arm_module.h"
#include "cpu/gdb_target.h"
#include "kernel/kernel.h"

namespace sim {

namespace {

constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

void watch_hook(uc_engine *, uc_mem_type type, std::uint64_t addr, int, std::int64_t, void *user) {
    auto *w = static_cast<std::pair<GdbServer *, int> *>(user);
    (void)type;
    w->first->watch_hit(w->second, static_cast<std::uint32_t>(addr));
}

// "10ms", "2s", "500us", "100ns": nanoseconds.
std::optional<std::int64_t> parse_duration(const std::string &text) {
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(text, &used);
    } catch (...) {
        return std::nullopt;
    }
    if (n < 0) return std::nullopt;
    const std::string unit = text.substr(used);
    if (unit == "ns") return n;
    if (unit == "us") return n * 1000;
    if (unit == "ms") return n * 1000 * 1000;
    if (unit == "s") return n * 1000 * 1000 * 1000;
    return std::nullopt;
}

}  // namespace

GdbServer *GdbServer::process_server() {
    static std::unique_ptr<GdbServer> server = []() -> std::unique_ptr<GdbServer> {
        const char *where = std::getenv("TZ2_GDB");
        if (where == nullptr || *where == 0) return nullptr;
        auto s = std::make_unique<GdbServer>();
        std::string error;
        if (!s->listen(where, error)) {
            std::fprintf(stderr, "gdb server: %s\n", error.c_str());
            std::exit(2);
        }
        return s;
    }();
    return server.get();
}

GdbServer::~GdbServer() {
    quit_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (fd_ >= 0) {
        // The run has ended: gdb acknowledges before the socket goes (it
        // would take a close first for a lost connection).
        if (send("W00")) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) > 0) {
                char ack[16];
                (void)::recv(fd_, ack, sizeof ack, MSG_DONTWAIT);
            }
        }
        ::close(fd_);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
    if (!kernel_elf_.empty()) ::unlink(kernel_elf_.c_str());
}

bool GdbServer::listen(const std::string &where, std::string &error) {
    if (where.find('/') != std::string::npos) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (where.size() >= sizeof a.sun_path) {
            error = "socket path too long: " + where;
            return false;
        }
        std::strcpy(a.sun_path, where.c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(where.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            error = "cannot bind " + where + ": " + std::strerror(errno);
            return false;
        }
        unix_path_ = where;
    } else {
        char *end = nullptr;
        const long port = std::strtol(where.c_str(), &end, 10);
        if (end == where.c_str() || *end != 0 || port < 1 || port > 65535) {
            error = "--gdb needs a port number (1-65535) or a socket path, found '" + where + "'";
            return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never beyond this machine
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            error = "cannot listen on 127.0.0.1:" + where + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::listen(listen_fd_, 1) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void GdbServer::start(Kernel &kernel) {
    kernel_ = &kernel;
    if (attached_once_) return;  // a later simulation of the same run: gdb stays
    attached_once_ = true;
    std::fprintf(stderr, "gdb server: waiting for gdb on %s\n",
                 unix_path_.empty() ? "127.0.0.1" : unix_path_.c_str());
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) {
        std::fprintf(stderr, "gdb server: accept: %s\n", std::strerror(errno));
        return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const Resume first = serve({kSigTrap, {}});
    // The process as it stands here (nothing simulated yet) is kept: a
    // reverse step runs a copy of it again to the instruction before.
    const char *rev = std::getenv("TZ2_GDB_REVERSE");
    if (fd_ >= 0 && rev != nullptr && *rev == '1') keep_power_on();
    watcher_ = std::thread([this] { interrupt_watch(); });
    resume(first);
}

// The process waits here at power-on, forking the runs; each run that asks
// to go back writes where and ends, and the next copy runs there.
void GdbServer::keep_power_on() {
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    int p[2];
    if (::pipe(p) != 0) return;
    std::string request;
    for (;;) {
        const pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
            ::close(p[0]);
            keeper_fd_ = p[1];
            reverse_ = true;
            if (!request.empty()) begin_replay(request);
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        request.clear();
        ::fcntl(p[0], F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) request.append(buf, static_cast<std::size_t>(n));
        if (request.empty())  // the run ended: its status is the process's
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

std::uint64_t GdbServer::executed() const {
    return retired_ + (cpu_ != nullptr ? cpu_->instructions() : 0);
}

// Hands the keeper what the next run needs (where to go, the breakpoints and
// watchpoints) and ends this run.
void GdbServer::replay(const Replay &r) {
    std::ostringstream m;
    const std::uint64_t printed = held_ ? printed_ : std::max(printed_, executed());
    m << (r.scan ? "scan " : "goto ") << r.count << " " << r.pc << " " << r.arrival << " "
      << printed << "\n";
    for (std::uint32_t b : breakpoints_) m << "B " << b << "\n";
    for (const Watch &w : watches_) m << "W " << w.kind << " " << w.addr << " " << w.len << "\n";
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    const std::string text = m.str();
    if (::write(keeper_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::fprintf(stderr, "gdb server: cannot hand the reverse step over\n");
    std::_Exit(0);
}

// A new run from power-on: silent until it reaches where it goes.
void GdbServer::begin_replay(const std::string &request) {
    std::istringstream in(request);
    std::string word;
    Replay r;
    in >> word >> r.count >> r.pc >> r.arrival >> printed_;
    r.scan = word == "scan";
    while (in >> word) {
        if (word == "B") {
            std::uint32_t a = 0;
            in >> a;
            breakpoints_.insert(a);
        } else if (word == "W") {
            Watch w{this, 0, 0, 0, {}};
            in >> w.kind >> w.addr >> w.len;
            watches_.push_back(w);
        }
    }
    replaying_ = r;
    last_hit_.reset();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
    held_ = true;
    active_ = true;
}

void GdbServer::release_output() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    held_ = false;
    update_active();
}

// At every boundary of a replay: true where it arrives.
bool GdbServer::replay_boundary(std::uint32_t pc) {
    const Replay &r = *replaying_;
    const std::uint64_t n = executed();
    const bool stub = pc - ArmCpu::kStubs < ArmCpu::kStubsSize;
    if (r.scan) {
        if (n >= r.count) {
            // No hit: back to the first instruction of module code.
            replay(last_hit_ ? Replay{false, *last_hit_, last_hit_pc_, "swbreak:;"}
                             : Replay{false, 0, 0, "replaylog:begin;"});
        }
        if (breakpoints_.count(pc) != 0) {
            last_hit_ = n;
            last_hit_pc_ = pc;
        }
        return false;
    }
    if (n != r.count || (r.pc == 0 ? stub : pc != r.pc)) return false;
    arrival_ = r.arrival == "-" ? "" : r.arrival;
    replaying_.reset();
    return true;
}

void GdbServer::module_loaded(ArmModuleImage &image, const std::string &object_path) {
    cpu_ = &image.cpu();
    cpu_->set_debugger(this, &active_);
    for (Watch &w : watches_) add_hooks(w, *cpu_);
    std::error_code ec;
    const std::string path = std::filesystem::absolute(object_path, ec).string();
    // The kernel's symbols as a library of their own: the trap stubs named.
    if (kernel_elf_.empty())
        kernel_elf_ = (std::filesystem::temp_directory_path() /
                       ("tz2sim-kernel-" + std::to_string(::getpid()) + ".o"))
                          .string();
    {
        // Stub 0 is where the kernel's calls of module code return.
        auto symbols = cpu_->exports();
        symbols.emplace("kernel_call_return", ArmCpu::kStubs);
        const auto elf = kernel_symbols_elf(symbols, ArmCpu::kStubs, ArmCpu::kStubsSize,
                                            ArmCpu::kData, ArmCpu::kDataSize);
        std::ofstream f(kernel_elf_, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(elf.data()), static_cast<std::streamsize>(elf.size()));
    }
    const auto bytes = read_file_bytes(path);
    library_xml_ = "<library-list>" + library_xml(kernel_elf_, {ArmCpu::kStubs, ArmCpu::kData}) +
                   library_xml(path, bytes ? allocated_section_addresses(*bytes, image.linked())
                                           : std::vector<std::uint32_t>{}) +
                   "</library-list>";
    update_active();
    if (fd_ < 0) return;
    if (replaying_) {  // gdb knows these libraries from the first run
        active_ = true;
        return;
    }
    resume(serve({kSigTrap, "library:;"}));
}

void GdbServer::gone(ArmCpu &cpu) {
    for (Watch &w : watches_)
        std::erase_if(w.hooks, [&](const auto &h) { return h.first == &cpu; });
    if (cpu_ == &cpu) {
        retired_ += cpu.instructions();
        cpu_ = nullptr;
        library_xml_ = "<library-list/>";
    }
}

void GdbServer::update_active() {
    if (replaying_) return;  // every boundary is looked at until it arrives
    active_ = fd_ >= 0 && (held_ ||stepping_ || !breakpoints_.empty() || !watches_.empty() ||
                           interrupt_ || time_stop_);
}

bool GdbServer::wants_stop(ArmCpu &, std::uint32_t pc) {
    if (replaying_) return replay_boundary(pc);
    if (held_ && executed() >= printed_) release_output();
    return interrupt_ || time_stop_ || stepping_ || breakpoints_.count(pc) != 0;
}

void GdbServer::watch_hit(int kind, std::uint32_t addr) {
    if (hook_stop_ || cpu_ == nullptr || replaying_) return;
    static const char *const names[] = {"", "", "watch", "rwatch", "awatch"};
    hook_stop_ = StopReason{kSigTrap, std::string(names[kind]) + ":" + hex32(addr) + ";"};
    cpu_->request_debug_stop();
}

void GdbServer::stopped(ArmCpu &cpu) {
    cpu_ = &cpu;
    selected_ = 0;
    StopReason why{kSigTrap, {}};
    if (arrival_) {
        why.extra = *arrival_;
        arrival_.reset();
    } else if (hook_stop_) {
        why = *hook_stop_;
        hook_stop_.reset();
    } else if (interrupt_) {
        why.signal = kSigInt;
    } else if (!time_stop_ && !stepping_) {
        why.extra = "swbreak:;";
    }
    interrupt_ = false;
    time_stop_ = false;
    resume(serve(why));
}

void GdbServer::resume(Resume how) {
    if (how == Resume::ReverseStep || how == Resume::ReverseContinue) {
        const std::uint64_t now = executed();
        if (how == Resume::ReverseStep)
            replay({false, now == 0 ? 0 : now - 1, 0, "-"});
        replay({true, now, 0, "-"});
    }
    stepping_ = how == Resume::Step;
    selected_ = 0;
    if (how == Resume::Detach) {
        breakpoints_.clear();
        for (Watch &w : watches_)
            for (auto &[cpu, h] : w.hooks) uc_hook_del(cpu->engine(), h);
        watches_.clear();
        stepping_ = false;
    }
    update_active();
    std::lock_guard lock(socket_mutex_);
    running_ = fd_ >= 0;
}

// ---- the connection -------------------------------------------------------------------

void GdbServer::interrupt_watch() {
    while (!quit_) {
        ::usleep(10000);
        std::lock_guard lock(socket_mutex_);
        if (!running_ || fd_ < 0) continue;
        char c = 0;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n == 1 && c == '\x03') {
            ::recv(fd_, &c, 1, MSG_DONTWAIT);
            interrupt_ = true;
            active_ = true;
        }
    }
}

bool GdbServer::send(const std::string &payload) {
    last_sent_ = rsp::frame(payload);
    std::size_t done = 0;
    while (done < last_sent_.size()) {
        const ssize_t n = ::send(fd_, last_sent_.data() + done, last_sent_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void GdbServer::send_console(const std::string &text) { send("O" + rsp::to_hex(text)); }

bool GdbServer::receive(std::vector<rsp::Item> &items) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    framer_.feed(std::string_view(buf, static_cast<std::size_t>(n)), items);
    return true;
}

void GdbServer::disconnect(const char *why) {
    {
        std::lock_guard lock(socket_mutex_);
        running_ = false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::fprintf(stderr, "gdb server: %s; the run goes on without the debugger\n", why);
}

GdbServer::Resume GdbServer::serve(const StopReason &why) {
    {
        std::lock_guard lock(socket_mutex_);
        running_ = false;
    }
    if (fd_ < 0) return Resume::Detach;
    const std::string reply = stop_reply(why);
    if (stop_sent_once_ && !send(reply)) {
        disconnect("connection lost");
        return Resume::Detach;
    }
    stop_sent_once_ = true;
    last_stop_ = reply;
    for (;;) {
        while (pending_.empty()) {
            if (!receive(pending_)) {
                disconnect("gdb closed the connection");
                return Resume::Detach;
            }
        }
        const rsp::Item item = std::move(pending_.front());
        pending_.erase(pending_.begin());
        switch (item.kind) {
        case rsp::Item::Kind::Ack:
        case rsp::Item::Kind::Interrupt:  // already stopped
            break;
        case rsp::Item::Kind::Nack:
            ::send(fd_, last_sent_.data(), last_sent_.size(), MSG_NOSIGNAL);
            break;
        case rsp::Item::Kind::BadChecksum:
            ::send(fd_, "-", 1, MSG_NOSIGNAL);
            break;
        case rsp::Item::Kind::Packet: {
            ::send(fd_, "+", 1, MSG_NOSIGNAL);
            std::optional<Resume> resume;
            const std::string answer = handle(item.payload, resume);
            if (resume) {
                if (*resume == Resume::Detach) {
                    send("OK");
                    disconnect(item.payload == "k" ? "killed from gdb" : "gdb detached");
                    if (item.payload == "k") {
                        std::fflush(nullptr);
                        std::_Exit(1);
                    }
                }
                return *resume;
            }
            if (!send(answer)) {
                disconnect("connection lost");
                return Resume::Detach;
            }
            break;
        }
        }
    }
}

std::string GdbServer::stop_reply(const StopReason &why) const {
    char sig[8];
    std::snprintf(sig, sizeof sig, "T%02x", why.signal);
    return sig + why.extra + "thread:" + hex32(stopped_thread()) + ";";
}

std::vector<ArmCpu::DebugContext> GdbServer::contexts() const {
    return cpu_ != nullptr ? cpu_->debug_contexts() : std::vector<ArmCpu::DebugContext>{};
}

std::uint32_t GdbServer::stopped_thread() const {
    for (const auto &c : contexts())
        if (c.saved == nullptr) return c.id;
    return 1;
}

std::string GdbServer::thread_name(std::uint32_t id) const {
    for (const auto &c : contexts()) {
        if (c.id != id) continue;
        std::string name = c.task->ts.comm;
        if (c.saved == nullptr && kernel_ != nullptr && kernel_->in_interrupt())
            name += " (interrupt context)";
        else if (c.saved != nullptr)
            name += " (suspended)";
        return name;
    }
    return "(no module code running)";
}

uc_context *GdbServer::selected_saved() const {
    if (selected_ == 0) return nullptr;
    for (const auto &c : contexts())
        if (c.id == selected_) return c.saved;
    return nullptr;
}

// ---- the packets ----------------------------------------------------------------------

std::string GdbServer::handle(const std::string &p, std::optional<Resume> &resume) {
    if (p.empty()) return "";
    const std::string args = p.substr(1);
    switch (p[0]) {
    case '?':
        return last_stop_;
    case 'g':
        return read_registers();
    case 'G':
        return write_registers(args);
    case 'p': {
        const auto n = rsp::parse_hex(args);
        return n ? read_register(static_cast<unsigned>(*n)) : "E01";
    }
    case 'P': {
        const auto eq = args.find('=');
        const auto n = rsp::parse_hex(args.substr(0, eq));
        if (eq == std::string::npos || !n) return "E01";
        return write_register(static_cast<unsigned>(*n), args.substr(eq + 1));
    }
    case 'm':
    case 'M':
    case 'X': {
        const auto comma = args.find(',');
        const auto colon = args.find(':');
        const auto addr = rsp::parse_hex(args.substr(0, comma));
        const auto len = comma == std::string::npos
                             ? std::nullopt
                             : rsp::parse_hex(args.substr(comma + 1, colon - comma - 1));
        if (!addr || !len || *len > 0x10000) return "E01";
        const auto a = static_cast<std::uint32_t>(*addr);
        const auto n = static_cast<std::uint32_t>(*len);
        if (p[0] == 'm') return read_memory(a, n);
        if (colon == std::string::npos) return "E01";
        const auto data = p[0] == 'M' ? rsp::from_hex(args.substr(colon + 1))
                                      : rsp::unescape(args.substr(colon + 1));
        if (!data || data->size() != n) return "E01";
        return write_memory(a, *data);
    }
    case 'c':
    case 'C':
        resume = Resume::Continue;
        return "";
    case 's':
    case 'S':
        resume = Resume::Step;
        return "";
    case 'b':
        // Reverse execution: running again from power-on.
        if (!reverse_) return "E01";
        if (p == "bs") {
            if (executed() == 0) return stop_reply({kSigTrap, "replaylog:begin;"});
            resume = Resume::ReverseStep;
        } else if (p == "bc") {
            resume = Resume::ReverseContinue;
        } else {
            return "";
        }
        return "";
    case 'D':
    case 'k':
        resume = Resume::Detach;
        return "";
    case 'Z':
    case 'z':
        return breakpoint(p[0] == 'Z', args);
    case 'H': {
        // Hg selects whose registers are read; Hc has nothing to choose (one CPU).
        if (args.empty()) return "E01";
        if (args[0] == 'g') {
            const std::string id = args.substr(1);
            const auto n = rsp::parse_hex(id);
            selected_ = id == "-1" || !n || *n == 0 ? 0 : static_cast<std::uint32_t>(*n);
            if (selected_ == stopped_thread()) selected_ = 0;
        }
        return "OK";
    }
    case 'T': {
        const auto n = rsp::parse_hex(args);
        if (n && *n == stopped_thread()) return "OK";
        for (const auto &c : contexts())
            if (n && c.id == *n) return "OK";
        return "E01";
    }
    case 'v':
        if (p == "vCont?") return "vCont;c;C;s;S";
        if (starts_with(p, "vCont;")) {
            // The one thread: a step anywhere in the actions steps it.
            resume = Resume::Continue;
            for (std::size_t i = 5; i < p.size(); i = p.find(';', i + 1)) {
                if (i + 1 < p.size() && (p[i + 1] == 's' || p[i + 1] == 'S')) resume = Resume::Step;
                if (p.find(';', i + 1) == std::string::npos) break;
            }
            return "";
        }
        return "";  // vMustReplyEmpty, vFile: gdb then reads files locally
    case 'q':
        if (starts_with(p, "qSupported"))
            return std::string("PacketSize=4000;qXfer:features:read+;qXfer:libraries:read+;swbreak+;"
                               "hwbreak+;vContSupported+") +
                   (std::getenv("TZ2_GDB_REVERSE") != nullptr ? ";ReverseStep+;ReverseContinue+" : "");
        if (p == "qAttached") return "1";
        if (p == "qC") return "QC" + hex32(stopped_thread());
        if (p == "qfThreadInfo") {
            std::string list;
            for (const auto &c : contexts()) list += (list.empty() ? "" : ",") + hex32(c.id);
            return "m" + (list.empty() ? std::string("1") : list);
        }
        if (p == "qsThreadInfo") return "l";
        if (starts_with(p, "qThreadExtraInfo,")) {
            const auto n = rsp::parse_hex(p.substr(17));
            return rsp::to_hex(n ? thread_name(static_cast<std::uint32_t>(*n)) : "");
        }
        if (starts_with(p, "qRcmd,")) {
            const auto command = rsp::from_hex(p.substr(6));
            if (!command) return "E01";
            return monitor(*command);
        }
        if (starts_with(p, "qXfer:")) {
            // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
            std::vector<std::string> f;
            std::size_t start = 6;
            for (int i = 0; i < 3; ++i) {
                const std::size_t colon = p.find(':', start);
                if (colon == std::string::npos) return "E01";
                f.push_back(p.substr(start, colon - start));
                start = colon + 1;
            }
            const std::string range = p.substr(start);
            const auto comma = range.find(',');
            const auto off = rsp::parse_hex(range.substr(0, comma));
            const auto len = comma == std::string::npos ? std::nullopt
                                                        : rsp::parse_hex(range.substr(comma + 1));
            if (f[1] != "read" || !off || !len) return "E01";
            return xfer(f[0], f[2], *off, *len);
        }
        return "";
    default:
        return "";
    }
}

std::string GdbServer::xfer(const std::string &object, const std::string &annex,
                            std::uint64_t offset, std::uint64_t length) {
    std::string doc;
    if (object == "features" && annex == "target.xml")
        doc = arm_target_xml();
    else if (object == "libraries")
        doc = library_xml_;
    else
        return "E00";
    if (offset >= doc.size()) return "l";
    const std::string part = doc.substr(offset, length);
    return (offset + part.size() < doc.size() ? "m" : "l") + part;
}

namespace {
// gdb's register numbers in our description: r0-r15 are 0-15, cpsr 25.
int uc_register(unsigned n) {
    if (n <= 12) return UC_ARM_REG_R0 + static_cast<int>(n);
    if (n == 13) return UC_ARM_REG_SP;
    if (n == 14) return UC_ARM_REG_LR;
    if (n == 15) return UC_ARM_REG_PC;
    if (n == 25) return UC_ARM_REG_CPSR;
    return -1;
}
constexpr unsigned kGRegisters[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 25};
}  // namespace

std::string GdbServer::read_register(unsigned n) {
    const int id = uc_register(n);
    if (id < 0) return "E01";
    std::uint32_t v = 0;
    if (uc_context *saved = selected_saved(); saved != nullptr)
        uc_context_reg_read(saved, id, &v);
    else if (cpu_ != nullptr)
        uc_reg_read(cpu_->engine(), id, &v);
    return rsp::hex_u32_le(v);
}

std::string GdbServer::write_register(unsigned n, const std::string &hex) {
    const int id = uc_register(n);
    const auto bytes = rsp::from_hex(hex);
    if (id < 0 || !bytes || bytes->size() != 4) return "E01";
    if (cpu_ == nullptr) return "E01";
    if (selected_saved() != nullptr) return "E01";  // a suspended context's registers stay
    std::uint32_t v = 0;
    std::memcpy(&v, bytes->data(), 4);
    uc_reg_write(cpu_->engine(), id, &v);
    cpu_->forget_cpsr();
    return "OK";
}

std::string GdbServer::read_registers() {
    std::string out;
    for (unsigned n : kGRegisters) out += read_register(n);
    return out;
}

std::string GdbServer::write_registers(const std::string &hex) {
    if (hex.size() < 17 * 8) return "E01";
    for (std::size_t i = 0; i < 17; ++i) {
        const std::string r = write_register(kGRegisters[i], hex.substr(i * 8, 8));
        if (r != "OK") return r;
    }
    return "OK";
}

std::string GdbServer::read_memory(std::uint32_t addr, std::uint32_t len) {
    if (cpu_ == nullptr) return "E14";
    std::string bytes(len, '\0');
    // MMIO would act on the hardware: gdb reads only memory.
    for (std::uint32_t i = 0; i < len; ++i) {
        const std::uint32_t a = addr + i;
        if (a >= 0xE0000000u || uc_mem_read(cpu_->engine(), a, &bytes[i], 1) != UC_ERR_OK) {
            if (i == 0) return "E14";
            bytes.resize(i);
            break;
        }
    }
    return rsp::to_hex(bytes);
}

std::string GdbServer::write_memory(std::uint32_t addr, const std::string &bytes) {
    if (cpu_ == nullptr || addr >= 0xE0000000u) return "E14";
    if (bytes.empty()) return "OK";
    if (uc_mem_write(cpu_->engine(), addr, bytes.data(), bytes.size()) != UC_ERR_OK) return "E14";
    return "OK";
}

std::string GdbServer::breakpoint(bool insert, const std::string &args) {
    // TYPE,ADDR,KIND
    const auto c1 = args.find(',');
    const auto c2 = args.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return "E01";
    const auto type = rsp::parse_hex(args.substr(0, c1));
    const auto addr = rsp::parse_hex(args.substr(c1 + 1, c2 - c1 - 1));
    const auto len = rsp::parse_hex(args.substr(c2 + 1, args.find(';', c2) - c2 - 1));
    if (!type || !addr || !len || *type > 4) return "E01";
    const auto a = static_cast<std::uint32_t>(*addr);
    if (*type <= 1) {
        // Software and hardware breakpoints alike: the code hook looks at
        // every boundary, so memory is never patched.
        if (insert)
            breakpoints_.insert(a);
        else
            breakpoints_.erase(a);
    } else {
        const int kind = static_cast<int>(*type);
        const auto n = static_cast<std::uint32_t>(*len);
        if (insert) {
            watches_.push_back({this, kind, a, n, {}});
            if (cpu_ != nullptr) add_hooks(watches_.back(), *cpu_);
        } else {
            for (auto it = watches_.begin(); it != watches_.end(); ++it) {
                if (it->kind != kind || it->addr != a || it->len != n) continue;
                for (auto &[cpu, h] : it->hooks) uc_hook_del(cpu->engine(), h);
                watches_.erase(it);
                break;
            }
        }
    }
    update_active();
    return "OK";
}

void GdbServer::add_hooks(Watch &w, ArmCpu &cpu) {
    // The hook's user data: the server and the kind, kept as long as the server.
    static std::list<std::pair<GdbServer *, int>> kinds;
    std::pair<GdbServer *, int> *user = nullptr;
    for (auto &k : kinds)
        if (k.first == this && k.second == w.kind) user = &k;
    if (user == nullptr) user = &kinds.emplace_back(this, w.kind);
    const int types = w.kind == 2   ? UC_HOOK_MEM_WRITE
                      : w.kind == 3 ? UC_HOOK_MEM_READ
                                    : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h = 0;
    if (uc_hook_add(cpu.engine(), &h, types, reinterpret_cast<void *>(&watch_hook), user, w.addr,
                    w.addr + (w.len == 0 ? 0 : w.len - 1)) != UC_ERR_OK)
        return;
    // Code translated before the hook would not call it.
    uc_ctl_remove_cache(cpu.engine(), ArmCpu::kModules, ArmCpu::kKernelRam);
    w.hooks.emplace_back(&cpu, h);
}

std::string GdbServer::monitor(const std::string &command) {
    std::string cmd = command;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' ')) cmd.pop_back();
    if (kernel_ == nullptr) return "E01";
    const Time now = kernel_->events().now();
    auto time_text = [](Time t) {
        char b[64];
        std::snprintf(b, sizeof b, "%lld.%09lld s (%lld ns)", static_cast<long long>(t / 1000000000),
                      static_cast<long long>(t % 1000000000), static_cast<long long>(t));
        return std::string(b);
    };
    if (cmd == "time") {
        send_console("simulated time " + time_text(now) + "\n");
        return "OK";
    }
    if (starts_with(cmd, "run ")) {
        const auto d = parse_duration(cmd.substr(4));
        if (!d) {
            send_console("monitor run: a duration such as 10ms, 500us, 2s\n");
            return "OK";
        }
        // The deadline is an event: it stops module code at its boundary,
        // or the kernel model where it stands.
        const Time at = now + *d;
        kernel_->events().schedule_at(at, [this] {
            if (fd_ < 0) return;
            if (kernel_->in_emulator()) {
                time_stop_ = true;
                update_active();
            } else {
                resume(serve({kSigTrap, {}}));
            }
        });
        send_console("running to " + time_text(at) + "; continue to go there\n");
        return "OK";
    }
    send_console(
        "monitor time: the simulated time\n"
        "monitor run DURATION (10ms, 500us, 2s): stop again that much later (then continue)\n");
    return "OK";
}

}  // namespace sim
