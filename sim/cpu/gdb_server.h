// A GDB remote serial protocol server on the emulated CPU: gdb-multiarch
// connects with `target remote`, sees the module object as a loaded library
// at the addresses our insmod gave it, and holds the CPU with simulated time
// standing still.
//
// Stops happen inside the engine's hooks only as uc_emu_stop; the
// connection is served once the emulator has returned (ArmCpu's debug stop)
// or, with no module code running, from the kernel model's own code (the
// first attach, a load, a `monitor run` deadline). So while gdb holds the
// CPU no event runs, no interrupt is taken and no timeout elapses.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu/arm_cpu.h"
#include "cpu/gdb_rsp.h"

namespace sim {

class ArmModuleImage;
class Kernel;

class GdbServer final : public ArmCpu::Debugger {
  public:
    GdbServer() = default;
    ~GdbServer() override;
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // The process's server, made by the first call that names a place
    // (`$TZ2_GDB`: a TCP port on 127.0.0.1, or a Unix socket path when it
    // holds a '/'); null when there is none.
    static GdbServer *process_server();

    // Listens; false with `error` set when the place cannot be used.
    bool listen(const std::string &where, std::string &error);
    // A new simulation: waits for gdb (once per process) and serves it until
    // it resumes, before simulated time starts.
    void start(Kernel &kernel);
    // A module image linked and about to run init_module: gdb is told of
    // the library and gets a stop there.
    void module_loaded(ArmModuleImage &image, const std::string &object_path);

    // ArmCpu::Debugger
    bool wants_stop(ArmCpu &cpu, std::uint32_t pc) override;
    void stopped(ArmCpu &cpu) override;
    void gone(ArmCpu &cpu) override;

  private:
    struct Watch {
        GdbServer *server;
        int kind;  // 2 write, 3 read, 4 access
        std::uint32_t addr, len;
        std::vector<std::pair<ArmCpu *, std::uint64_t>> hooks;
    };
    struct StopReason {
        int signal = 5;
        std::string extra;  // "swbreak:;", "watch:ADDR;", "library:;"
    };
    enum class Resume { Continue, Step, Detach, ReverseStep, ReverseContinue };
    // Running again from power-on (a fork of the process as it stood there):
    // to a boundary, or through to now to find the last breakpoint hit.
    struct Replay {
        bool scan = false;          // find the last breakpoint hit before `count`
        std::uint64_t count = 0;    // instructions executed at the boundary
        std::uint32_t pc = 0;       // 0: the first boundary of module code there
        std::string arrival = "-";  // the stop reply's reason there ("-": none)
    };
    // The output stays held back up to where an earlier run had printed it.
    void release_output();
    void keep_power_on();
    [[noreturn]] void replay(const Replay &r);
    void begin_replay(const std::string &request);
    bool replay_boundary(std::uint32_t pc);
    std::uint64_t executed() const;

    // Serves packets until gdb resumes (or goes away).
    Resume serve(const StopReason &why);
    void resume(Resume how);
    // One packet's reply; `resume` set when the packet resumes the target.
    std::string handle(const std::string &packet, std::optional<Resume> &resume);
    std::string read_registers();
    std::string write_registers(const std::string &hex);
    std::string read_register(unsigned n);
    std::string write_register(unsigned n, const std::string &hex);
    std::string read_memory(std::uint32_t addr, std::uint32_t len);
    std::string write_memory(std::uint32_t addr, const std::string &bytes);
    std::string breakpoint(bool insert, const std::string &args);
    std::string monitor(const std::string &command);
    std::string xfer(const std::string &object, const std::string &annex, std::uint64_t offset,
                     std::uint64_t length);
    std::string stop_reply(const StopReason &why) const;
    void add_hooks(Watch &w, ArmCpu &cpu);
    // The kernel contexts as gdb's threads; id 1 when none has module code.
    std::vector<ArmCpu::DebugContext> contexts() const;
    std::uint32_t stopped_thread() const;
    std::string thread_name(std::uint32_t id) const;
    // The registers gdb reads: the selected context's saved set, or null for the engine's.
    uc_context *selected_saved() const;
    void update_active();
    bool send(const std::string &payload);
    void send_console(const std::string &text);
    // Reads what gdb sent; false when the connection is closed.
    bool receive(std::vector<rsp::Item> &items);
    void disconnect(const char *why);
    void interrupt_watch();
  public:
    // From a watch's memory hook.
    void watch_hit(int kind, std::uint32_t addr);

  private:

    int listen_fd_ = -1;
    int fd_ = -1;
    bool attached_once_ = false;
    std::string unix_path_;
    rsp::Framer framer_;
    std::vector<rsp::Item> pending_;
    std::string last_sent_;
    std::string last_stop_ = "S05";
    bool stop_sent_once_ = false;  // the first stop is answered when gdb asks ('?')

    Kernel *kernel_ = nullptr;
    ArmCpu *cpu_ = nullptr;  // the CPU of the loaded module, if any
    std::string library_xml_ = "<library-list/>";
    std::string kernel_elf_;  // the kernel's symbols, written for gdb
    std::set<std::uint32_t> breakpoints_;
    std::list<Watch> watches_;
    bool stepping_ = false;
    bool reverse_ = false;       // this process can run again from power-on
    int keeper_fd_ = -1;         // to the process kept at power-on
    std::uint64_t retired_ = 0;  // instructions of the CPUs of earlier loads
    std::optional<Replay> replaying_;
    std::optional<std::uint64_t> last_hit_;  // a scan's last breakpoint hit
    std::uint32_t last_hit_pc_ = 0;
    std::optional<std::string> arrival_;  // the reason of a replay's stop
    std::uint64_t printed_ = 0;  // how far (instructions) some run's output went
    bool held_ = false;          // this run's output is going to /dev/null
    int saved_out_ = -1, saved_err_ = -1;  // a replay's output held back until it arrives
    std::uint32_t selected_ = 0;  // Hg's thread; 0: the stopped one
    std::optional<StopReason> hook_stop_;  // set by a watch hook
    bool time_stop_ = false;               // a `monitor run` deadline fell due
    std::atomic<bool> active_{false};
    std::atomic<bool> interrupt_{false};

    // Ctrl-C while running: a thread looks at the socket only then.
    std::thread watcher_;
    std::mutex socket_mutex_;
    bool running_ = false;
    std::atomic<bool> quit_{false};
};

}  // namespace sim
