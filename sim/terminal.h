// The virtual terminal: the board, the SoC, the kernel model and the module.
//
// A Terminal is powered on by its constructor; load() runs the module's load
// entry in a loader process, the real way. User processes are spawned with a
// user id and make system calls on the device node; a blocking call runs the
// simulation until the call returns or a deadline in simulated time passes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "kernel/kernel.h"
#include "kernel/module_loader.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"
#include "tz2/tz2_keypad.h"

namespace sim {

class Terminal;

// One system call in flight or done.
struct Call {
    bool done = false;
    long result = 0;
    std::string data;   // what a read delivered
    Time finished = 0;  // when it returned
};

class Process {
  public:
    static constexpr std::uint32_t kBuffer = 0x00010000u;  // a 64 KiB read-write region
    static constexpr std::uint32_t kBufferSize = 0x10000u;
    static constexpr unsigned O_RDWR = 2;

    int pid() const { return task_->ts.pid; }
    int uid() const { return task_->uid; }
    Task &task() { return *task_; }

    // Blocking calls: each runs the simulation until the call returns or
    // `timeout` of simulated time has passed (then result() of the call is
    // not available: the *_call variants below show it).
    int open(const std::string &path = TZ2_NODE_PATH, unsigned flags = O_RDWR,
             Time timeout = seconds(1));
    int close(int fd, Time timeout = seconds(1));
    long write(int fd, const std::string &bytes, Time timeout = seconds(1));
    int ioctl(int fd, unsigned cmd, unsigned long arg, Time timeout = seconds(1));
    // A read into the process's buffer; std::nullopt when it has not returned by the deadline.
    std::optional<Call> read(int fd, std::size_t count, Time timeout = seconds(1));

    // Calls that return at once and go on with the simulation.
    std::shared_ptr<Call> start_read(int fd, std::size_t count, std::uint32_t uaddr = kBuffer);
    std::shared_ptr<Call> start_write(int fd, std::uint32_t uaddr, std::size_t count);
    std::shared_ptr<Call> start_ioctl(int fd, unsigned cmd, unsigned long arg);
    bool wait(const std::shared_ptr<Call> &call, Time timeout);
    // A program of the process's own: `body` runs in the process's context and
    // makes its system calls through the kernel (Kernel::vfs()) one after the
    // other, as a user program does; the call is done when body returns.
    std::shared_ptr<Call> start_program(std::function<void(Call &)> body) {
        return start(std::move(body));
    }

    // A signal: interrupts an interruptible sleep in a system call; sent
    // between calls, it stays pending until the next call's first
    // interruptible sleep. Signals are taken on the return from each call.
    void signal(int sig);
    bool busy() const { return op_ != nullptr || running_; }

    // User memory.
    void map(std::uint32_t base, std::uint32_t size, bool readable, bool writable);
    void poke(std::uint32_t addr, const std::string &bytes);
    std::string peek(std::uint32_t addr, std::size_t n);

  private:
    friend class Terminal;
    Process(Terminal &t, int uid, const std::string &name);
    std::shared_ptr<Call> start(std::function<void(Call &)> op);
    void loop();

    Terminal &term_;
    Task *task_ = nullptr;
    std::function<void(Call &)> op_;
    std::shared_ptr<Call> call_;
    std::function<void(Call &)> running_op_;
    std::shared_ptr<Call> running_call_;
    bool running_ = false;
    bool quit_ = false;
    std::vector<int> fds_;
};

class Terminal {
  public:
    // What executes the module: the host build (dlopen), or the terminal's
    // ARM object on the emulated ARMv4T CPU (libtz2cpu, where it is built).
    enum class Cpu { Host, Arm };
    // $TZ2_CPU=arm chooses the emulated CPU; anything else the host build.
    static Cpu cpu_from_environment();
    struct Options {
        unsigned long jiffies_start = 0;
        std::uint64_t seed = 1;
        // Empty: the built module (or $TZ2_MODULE); on the emulated CPU the
        // built ARM object (or $TZ2_ARM_MODULE).
        std::string module_path;
        Cpu cpu = cpu_from_environment();
    };
    // Whether this build has the emulated CPU.
    static bool have_arm_cpu();

    Terminal();
    explicit Terminal(Options options);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    static std::string default_module_path();
    static std::string default_arm_module_path();
    Cpu cpu() const { return options_.cpu; }
    static std::string test_module_path();  // the module built with the test probe

    // Module load and unload, run in a loader process ("insmod", "rmmod").
    int load(Time timeout = seconds(30));
    int unload(Time timeout = seconds(30));
    // After a board reset no module runs any more (see resets()).
    bool loaded() const { return kernel_->loader().loaded() && !kernel_->halted(); }
    void *symbol(const char *name) const { return kernel_->loader().symbol(name); }
    template <typename T>
    T *module_variable(const char *name) const {
        return static_cast<T *>(symbol(name));
    }

    Process &spawn(int uid = 0, const std::string &name = "app");
    // Runs body in a kernel process context of its own, until it returns.
    bool run_in_kernel(std::function<void()> body, Time timeout = seconds(10));

    // Simulated time.
    Time now() const { return kernel_->now(); }
    void run_for(Time duration) { kernel_->run_for(duration); }
    bool run_until(const std::function<bool()> &done, Time timeout) {
        return kernel_->run_until(done, now() + timeout);
    }

    // What the records that grow with time keep (the pins' level histories,
    // the expander's, the bell's tones, the I2C bus record, the Wiegand
    // receiver's frames): everything since power-on unless set, a window
    // back from each record's newest entry, or everything from the mark.
    // A query reaching before what a record keeps throws NotRetained.
    void set_retention(Retention r) { soc_->retention.set(r); }
    const RetentionPolicy &retention() const { return soc_->retention; }
    // Moves the mark of Retention::from_mark() forward to t (now by default).
    void mark(Time t) { soc_->retention.set_mark(t); }
    void mark() { mark(now()); }

    EventQueue &events() { return events_; }
    Kernel &kernel() { return *kernel_; }
    S3c2410 &soc() { return *soc_; }
    Board &board() { return *board_; }
    std::mt19937_64 &rng() { return rng_; }

    // The kernel log.
    const std::vector<LogLine> &log() const { return kernel_->log(); }
    std::string log_text() const;
    // The module's calls of the LCD panel driver.
    const std::vector<LcdCall> &lcd_calls() const { return board_->lcd_panel.calls(); }
    std::size_t log_count(const std::string &line) const;
    // Watchdog resets of the board, with their times. A reset halts the
    // software: the kernel model runs no process, handler or tasklet after
    // it, blocking calls time out, the SoC's pins and timers are at their
    // reset state. The board is not booted again; a new Terminal is.
    const std::vector<Time> &resets() const { return soc_->wdt.resets(); }

    // Everything that must fail the test: model errors, bad register accesses, leaks.
    std::vector<std::string> errors() const { return diagnostics_.texts(); }
    const Diagnostics &diagnostics() const { return diagnostics_; }

  private:
    Options options_;
    std::mt19937_64 rng_;
    // Construction order is the power-on order.
    EventQueue events_;
    Diagnostics diagnostics_{events_};
    std::unique_ptr<S3c2410> soc_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<Board> board_;
    std::vector<std::unique_ptr<Process>> procs_;
};

}  // namespace sim
