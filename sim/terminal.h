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

#include "board/wiring.h"
#include "dev_node.h"
#include "diagnostics.h"
#include "kernel_faults.h"
#include "log_line.h"
#include "process.h"
#include "sim_time.h"
#include "soc/i2c_bus.h"
#include "soc/retention.h"

namespace sim {

// The models behind the Terminal: their own headers (board/board.h for the
// board's devices; kernel/ and soc/ for the models' own tests).
class Board;
class Kernel;
class S3c2410;
struct LcdCall;

class Terminal {
  public:
    // What executes the module: the host build (dlopen), or the terminal's
    // ARM object on the emulated ARMv4T CPU (libtz2cpu, where it is built).
    enum class Cpu { Host, Arm };
    // How the terminal is built. Nothing here is read from the environment
    // unless a caller asks for from_environment().
    struct Options {
        unsigned long jiffies_start = 0;
        std::uint64_t seed = 1;
        // Empty: the module built with the terminal (on the emulated CPU the
        // ARM object built with it).
        std::string module_path;
        bool echo_log = false;  // each log line also on stderr as it is written
        Cpu cpu = Cpu::Host;
        // The defaults, with $TZ2_MODULE as the module ($TZ2_ARM_MODULE on
        // the CPU), $TZ2_ECHO_LOG=1 echoing and $TZ2_CPU=arm the emulated CPU.
        static Options from_environment();
    };
    // Whether this build has the emulated CPU.
    static bool have_arm_cpu();

    Terminal();
    explicit Terminal(Options options);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // The module built with the terminal, or $TZ2_MODULE when that is set.
    static std::string default_module_path();
    // The ARM object built with the terminal, or $TZ2_ARM_MODULE when that is set.
    static std::string default_arm_module_path();
    Cpu cpu() const { return options_.cpu; }

    // Module load and unload, run in a loader process ("insmod", "rmmod").
    int load(Time timeout = seconds(30));
    int unload(Time timeout = seconds(30));
    // After a board reset no module is loaded until the next load() (see resets()).
    bool loaded() const;
    // Boots since power-on: 1, and one more after each board reset.
    unsigned boots() const { return boots_; }
    void *symbol(const char *name) const;
    template <typename T>
    T *module_variable(const char *name) const {
        return static_cast<T *>(symbol(name));
    }

    Process &spawn(int uid = 0, const std::string &name = "app");
    // Whether another process may be spawned: the kernel's task memory
    // holds a few more tasks (the module's own keep room).
    bool room_for_process() const;
    // Ends a process its user is done with (no call in progress, its files
    // closed): it exits and its memory is freed. `p` is not used again.
    void release(Process &p);
    // Runs body in a kernel process context of its own, until it returns.
    bool run_in_kernel(std::function<void()> body, Time timeout = seconds(10));

    // Simulated time.
    Time now() const { return events_.now(); }
    void run_for(Time duration);
    bool run_until(const std::function<bool()> &done, Time timeout);

    // What the records that grow with time keep (the pins' level histories,
    // the expander's, the bell's tones, the I2C bus record, the Wiegand
    // receiver's frames): everything since power-on unless set, a window
    // back from each record's newest entry, or everything from the mark.
    // A query reaching before what a record keeps throws NotRetained.
    void set_retention(Retention r);
    const RetentionPolicy &retention() const;
    // Moves the mark of Retention::from_mark() forward to t (now by default).
    void mark(Time t);
    void mark() { mark(now()); }

    // ---- lines: by the wiring table's names (board/wiring.h) or a pin's own
    // ("GPB0"), GPIO and keypad-expander pins alike. An unknown name is
    // reported as an error of the caller (errors()).
    int level(const std::string &line) const;
    const LevelHistory &levels(const std::string &line) const;
    int level(PinId pin) const;
    const LevelHistory &levels(PinId pin) const;
    int level(ExpanderPin pin) const;
    const LevelHistory &levels(ExpanderPin pin) const;
    // Drives a GPIO line to a level, or lets go of it (nullopt): the board's
    // switch or input on it where there is one, otherwise the pin itself, as a
    // probe clipped onto it would. False for a name that is no GPIO line.
    bool drive(const std::string &line, std::optional<int> level);
    void drive(PinId pin, std::optional<int> level);
    // Called at each level change of a GPIO line.
    void on_change(PinId pin, std::function<void(Time, int)> fn);

    // ---- faults ----
    // The keypad expander stops answering (NAK), or answers again.
    void set_expander_absent(bool absent);
    bool expander_absent() const;
    // The read bytes of the next `count` I2C transfers reach the master with
    // one bit flipped (the bit drawn from the terminal's generator); any
    // transfer's byte with probability `rate`.
    void corrupt_i2c_transfers(int count);
    void corrupt_i2c_rate(double rate);
    // The clock line held low, for `duration` or until cleared.
    void hold_i2c_clock(std::optional<Time> duration);
    // The expander answers, the bus carries what it is given.
    void clear_faults();
    // Results the kernel's services give the module's load (request_irq, ...).
    KernelFaults &load_faults();

    // ---- records ----
    // The kernel log: the module's printk lines and the model's own (its
    // errors, a board reset), flagged from_model, in time order.
    const std::vector<LogLine> &log() const;
    std::string log_text() const;
    std::size_t log_count(const std::string &line) const;
    // The module's calls of the LCD panel driver.
    const std::vector<LcdCall> &lcd_calls() const;
    // The I2C bus record (conditions and bytes), and listeners told of each
    // entry and of each change of the clock hold as they happen.
    const Record<I2cRecord, &I2cRecord::start> &i2c_record() const;
    void on_i2c_record(std::function<void(const I2cRecord &)> fn);
    void on_i2c_clock_hold(std::function<void(Time, bool)> fn);
    // Watchdog resets of the board, with their times. A reset ends the
    // software, as the terminal's does: the SoC's pins and timers go to
    // their reset state and the kernel starts again at once with no module
    // loaded (its processes gone: every call of theirs, the one in progress
    // too, fails with -EIO). load() loads the module again. The board's
    // devices keep their state.
    const std::vector<Time> &resets() const;
    bool halted() const;
    // When the armed watchdog expires; nullopt when it is not armed.
    std::optional<Time> watchdog_expiry() const;
    // A restart as the kernel does it on this SoC: the watchdog set to reset
    // the board at its next count (655.36 us), whatever it was doing; the
    // reset is then the watchdog's as any other (resets()).
    void restart_through_watchdog();
    // The I2C transfers begun in [from, to) by their numbers since power-on,
    // and one transfer as text ("S 0x40 W 0x02 ... P").
    std::vector<std::uint64_t> i2c_transfers_between(Time from, Time to) const;
    std::string i2c_transfer_text(std::uint64_t transfer) const;
    // A SoC register by its name ("GPGDAT"), as the model holds it (no read
    // side effect), or nullopt for a name no register has.
    std::optional<std::uint32_t> soc_register(const std::string &name) const;
    // The names of the kernel threads that run.
    std::vector<std::string> kernel_threads() const;
    // The device file system's node of that name, or nullptr.
    const DevNode *device_node(const std::string &name) const;

    // Everything that must fail the test: model errors, bad register accesses, leaks.
    std::vector<std::string> errors() const { return diagnostics_.texts(); }
    const Diagnostics &diagnostics() const { return diagnostics_; }

    // The board's devices (switches, card reader, key matrix, bell probe, ...).
    Board &board() { return *board_; }
    const Board &board() const { return *board_; }
    std::mt19937_64 &rng() { return rng_; }
    EventQueue &events() { return events_; }

    // The models themselves, for the models' own tests; tools use the calls above.
    Kernel &kernel() { return *kernel_; }
    S3c2410 &soc() { return *soc_; }

  private:
    Options options_;
    std::mt19937_64 rng_;
    // Construction order is the power-on order.
    EventQueue events_;
    mutable Diagnostics diagnostics_{events_};  // a const query may report a bad name
    std::unique_ptr<S3c2410> soc_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<Board> board_;
    std::vector<std::unique_ptr<Process>> procs_;
    unsigned boots_ = 1;
    std::size_t freed_ = 0;  // processes freed since the heap was last trimmed
    void reap_released();

    // The kernel restarted after a board reset (on the scheduler's stack).
    void reboot();
    void install_cpu();
    // A kernel process context running `body`: its result, or nullopt at the deadline.
    std::optional<int> in_kernel(const char *name, std::function<int()> body, Time timeout);
};

}  // namespace sim
