#include "terminal.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "kernel/kernel.h"
#include "kernel/module_loader.h"
#include "kernel/task.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"

namespace sim {

#ifndef TZ2_MODULE_PATH
#define TZ2_MODULE_PATH "tz2_keypad.so"
#endif
#ifndef TZ2_ARM_MODULE_PATH
#define TZ2_ARM_MODULE_PATH "tz2_keypad.o"
#endif
#ifndef TZ2_CPU_LIBRARY
#define TZ2_CPU_LIBRARY "libtz2cpu.so"
#endif

// ---- Process ---------------------------------------------------------------------

Process::Process(Terminal &t, int uid, const std::string &name) : term_(t) {
    task_ = &t.kernel().spawn(TaskKind::User, name, uid, [this] { loop(); });
    map(kBuffer, kBufferSize, true, true);
}

void Process::loop() {
    Kernel &k = term_.kernel();
    for (;;) {
        while (queue_.empty() && !quit_) {
            task_->ts.state = TASK_UNINTERRUPTIBLE;
            k.schedule();
        }
        if (queue_.empty()) break;
        // The operation lives in members, not on this stack, so a context
        // ended at teardown leaves nothing behind.
        running_op_ = std::move(queue_.front().first);
        running_call_ = std::move(queue_.front().second);
        queue_.pop_front();
        running_ = true;
        running_op_(*running_call_);
        returned(0);
        running_call_->finished = k.now();
        running_call_->done = true;
        running_ = false;
        running_op_ = nullptr;
        running_call_ = nullptr;
    }
    // Exit: the kernel closes what the process left open.
    while (!fds_.empty()) {
        const int fd = fds_.back();
        fds_.pop_back();
        k.vfs().close(*task_, fd);
    }
}

long Process::returned(long result) {
    // Signals are taken on the way back to user space (there are no handlers).
    task_->ts.pending = {};
    recalc_sigpending(&task_->ts);
    return result;
}

void Process::board_reset() {
    gone_ = true;
    const auto fail = [this](Call &c) {
        c.result = -EIO;
        c.finished = term_.now();
        c.done = true;
    };
    if (running_call_) fail(*running_call_);
    for (auto &[op, call] : queue_) fail(*call);
    queue_.clear();
    running_ = false;
    running_call_ = nullptr;
    running_op_ = nullptr;
    fds_.clear();
}

std::shared_ptr<Call> Process::start(std::function<void(Call &)> op) {
    if (busy()) {
        term_.kernel().error("a process started a system call while another was in progress");
        auto c = std::make_shared<Call>();
        c->done = true;
        c->result = -EBUSY;
        return c;
    }
    return queue_program(std::move(op));
}

std::shared_ptr<Call> Process::queue_program(std::function<void(Call &)> body) {
    auto c = std::make_shared<Call>();
    if (gone_) {
        c->done = true;
        c->result = -EIO;
        c->finished = term_.now();
        return c;
    }
    const bool idle = !busy();
    queue_.emplace_back(std::move(body), c);
    if (idle) term_.kernel().wake_up_process(*task_);
    return c;
}

long Process::sys_open(const std::string &path, unsigned flags) {
    const long r = term_.kernel().vfs().open(*task_, path, flags);
    if (r >= 0) fds_.push_back(static_cast<int>(r));
    return returned(r);
}

long Process::sys_close(int fd) {
    const long r = term_.kernel().vfs().close(*task_, fd);
    for (auto it = fds_.begin(); it != fds_.end(); ++it)
        if (*it == fd) {
            fds_.erase(it);
            break;
        }
    return returned(r);
}

long Process::sys_read(int fd, std::uint32_t uaddr, std::size_t count) {
    return returned(term_.kernel().vfs().read(*task_, fd, uaddr, count));
}

long Process::sys_write(int fd, std::uint32_t uaddr, std::size_t count) {
    return returned(term_.kernel().vfs().write(*task_, fd, uaddr, count));
}

long Process::sys_ioctl(int fd, unsigned cmd, unsigned long arg) {
    return returned(term_.kernel().vfs().ioctl(*task_, fd, cmd, arg));
}

bool Process::wait(const std::shared_ptr<Call> &call, Time timeout) {
    return term_.run_until([&] { return call->done; }, timeout);
}

int Process::open(const std::string &path, unsigned flags, Time timeout) {
    auto c = start([this, path, flags](Call &call) { call.result = sys_open(path, flags); });
    return wait(c, timeout) ? static_cast<int>(c->result) : -ETIMEDOUT;
}

int Process::close(int fd, Time timeout) {
    auto c = start([this, fd](Call &call) { call.result = sys_close(fd); });
    return wait(c, timeout) ? static_cast<int>(c->result) : -ETIMEDOUT;
}

std::shared_ptr<Call> Process::start_read(int fd, std::size_t count, std::uint32_t uaddr) {
    return start([this, fd, count, uaddr](Call &call) {
        call.result = sys_read(fd, uaddr, count);
        if (call.result > 0) call.data = peek(uaddr, static_cast<std::size_t>(call.result));
    });
}

std::shared_ptr<Call> Process::start_write(int fd, std::uint32_t uaddr, std::size_t count) {
    return start([this, fd, uaddr, count](Call &call) { call.result = sys_write(fd, uaddr, count); });
}

std::shared_ptr<Call> Process::start_ioctl(int fd, unsigned cmd, unsigned long arg) {
    return start([this, fd, cmd, arg](Call &call) { call.result = sys_ioctl(fd, cmd, arg); });
}

std::optional<Call> Process::read(int fd, std::size_t count, Time timeout) {
    auto c = start_read(fd, count);
    if (!wait(c, timeout)) return std::nullopt;
    return *c;
}

long Process::write(int fd, const std::string &bytes, Time timeout) {
    if (bytes.size() > kBufferSize) return -EINVAL;
    poke(kBuffer, bytes);
    auto c = start_write(fd, kBuffer, bytes.size());
    return wait(c, timeout) ? c->result : -ETIMEDOUT;
}

int Process::ioctl(int fd, unsigned cmd, unsigned long arg, Time timeout) {
    auto c = start_ioctl(fd, cmd, arg);
    return wait(c, timeout) ? static_cast<int>(c->result) : -ETIMEDOUT;
}

void Process::signal(int sig) {
    if (gone_) return;
    // Between calls it stays pending, and the next call's interruptible
    // sleep returns at once.
    term_.kernel().send_signal(*task_, sig);
}

int Process::share(int fd, Process &other) {
    if (gone_ || other.gone_) return -EIO;
    return term_.kernel().vfs().share(*task_, fd, *other.task_);
}

void Process::drop_shared(int fd) {
    if (!gone_) term_.kernel().vfs().unshare(*task_, fd);
}

void Process::map(std::uint32_t base, std::uint32_t size, bool readable, bool writable) {
    task_->memory.push_back(
        UserRegion{base, size, readable, writable, std::vector<std::uint8_t>(size, 0)});
}

void Process::poke(std::uint32_t addr, const std::string &bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        UserRegion *r = term_.kernel().region_of(*task_, addr + static_cast<std::uint32_t>(i));
        if (r != nullptr) r->bytes[addr + i - r->base] = static_cast<std::uint8_t>(bytes[i]);
    }
}

std::string Process::peek(std::uint32_t addr, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        UserRegion *r = term_.kernel().region_of(*task_, addr + static_cast<std::uint32_t>(i));
        out.push_back(r ? static_cast<char>(r->bytes[addr + i - r->base]) : '\0');
    }
    return out;
}

// ---- Terminal ----------------------------------------------------------------------

namespace {
// The emulated CPU's library installs its module images into a loader. It
// links against this library, so it is opened at run time rather than linked.
using InstallArmCpu = void (*)(ModuleLoader &, Kernel &);
InstallArmCpu arm_cpu_installer() {
    static InstallArmCpu install = [] {
        void *lib = dlopen(TZ2_CPU_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr) lib = dlopen("libtz2cpu.so", RTLD_NOW | RTLD_GLOBAL);
        return lib ? reinterpret_cast<InstallArmCpu>(dlsym(lib, "tz2_install_arm_cpu")) : nullptr;
    }();
    return install;
}
}  // namespace

bool Terminal::have_arm_cpu() { return arm_cpu_installer() != nullptr; }

std::string Terminal::default_arm_module_path() {
    const char *env = std::getenv("TZ2_ARM_MODULE");
    return env != nullptr && *env != 0 ? env : TZ2_ARM_MODULE_PATH;
}

Terminal::Terminal() : Terminal(Options{}) {}

Terminal::Terminal(Options options) : options_(std::move(options)), rng_(options_.seed) {
    soc_ = std::make_unique<S3c2410>(events_, diagnostics_);
    kernel_ = std::make_unique<Kernel>(events_, *soc_, diagnostics_, options_.jiffies_start);
    soc_->on_board_reset = [this](Time) {
        kernel_->halt("watchdog expired");
        kernel_->request_reboot();
    };
    kernel_->on_reboot = [this] { reboot(); };
    board_ = std::make_unique<Board>(events_, *soc_, diagnostics_);
    board_->lcd_panel.install();
    soc_->i2c.set_rng(rng_);
    board_->keys.set_rng(rng_);
    kernel_->echo_log = options_.echo_log;
    install_cpu();
}

void Terminal::install_cpu() {
    if (options_.cpu != Cpu::Arm) return;
    if (InstallArmCpu install = arm_cpu_installer(); install != nullptr)
        install(kernel_->loader(), *kernel_);
    else
        kernel_->error("the emulated CPU is not in this build (" TZ2_CPU_LIBRARY ")");
}

void Terminal::reboot() {
    kernel_->reboot();
    for (auto &p : procs_) p->board_reset();
    install_cpu();
    ++boots_;
}

Terminal::Options Terminal::Options::from_environment() {
    Options o;
    if (const char *cpu = std::getenv("TZ2_CPU"); cpu != nullptr && std::strcmp(cpu, "arm") == 0)
        o.cpu = Cpu::Arm;
    const char *module = std::getenv(o.cpu == Cpu::Arm ? "TZ2_ARM_MODULE" : "TZ2_MODULE");
    if (module != nullptr && *module != 0) o.module_path = module;
    if (const char *echo = std::getenv("TZ2_ECHO_LOG"); echo != nullptr && *echo == '1')
        o.echo_log = true;
    return o;
}

Terminal::~Terminal() {
    // Processes first: an interrupted call returns, then each process exits
    // and closes its files; then the module goes; then whatever is left.
    for (auto &p : procs_)
        if (p->busy()) kernel_->send_signal(*p->task_, 9);
    run_until(
        [this] {
            for (auto &p : procs_)
                if (p->busy()) return false;
            return true;
        },
        seconds(1));
    for (auto &p : procs_) {
        p->quit_ = true;
        kernel_->wake_up_process(*p->task_);
    }
    run_until(
        [this] {
            for (auto &p : procs_)
                if (!p->task_->exited) return false;
            return true;
        },
        seconds(1));
    if (loaded()) unload();
    kernel_->kill_all_tasks();
    procs_.clear();
}

std::string Terminal::default_module_path() {
    const std::string env = Options::from_environment().module_path;
    return env.empty() ? TZ2_MODULE_PATH : env;
}

std::optional<int> Terminal::in_kernel(const char *name, std::function<int()> body, Time timeout) {
    auto result = std::make_shared<std::optional<int>>();
    kernel_->spawn(TaskKind::Loader, name, 0,
                   [body = std::move(body), result] { *result = body(); });
    // A board reset ends the loader with everything else.
    const unsigned boot = boots_;
    run_until([&] { return result->has_value() || boots_ != boot; }, timeout);
    if (boots_ != boot && !result->has_value()) return -EIO;
    return *result;
}

int Terminal::load(Time timeout) {
    const std::string path = !options_.module_path.empty() ? options_.module_path
                             : options_.cpu == Cpu::Arm    ? TZ2_ARM_MODULE_PATH
                                                           : TZ2_MODULE_PATH;
    const auto r = in_kernel("insmod", [this, path] { return kernel_->loader().load(path); }, timeout);
    if (!r) kernel_->error("module load did not return within the deadline");
    return r.value_or(-ETIMEDOUT);
}

int Terminal::unload(Time timeout) {
    const auto r = in_kernel("rmmod", [this] { return kernel_->loader().unload(); }, timeout);
    if (!r) kernel_->error("module unload did not return within the deadline");
    return r.value_or(-ETIMEDOUT);
}

bool Terminal::run_in_kernel(std::function<void()> body, Time timeout) {
    return in_kernel(
               "ktest",
               [body = std::move(body)] {
                   body();
                   return 0;
               },
               timeout)
        .has_value();
}

bool Terminal::room_for_process() const {
    constexpr std::size_t kKept = 8;  // for the module's threads and the loader
    return kernel_->task_limit == 0 || kernel_->live_tasks() + kKept < kernel_->task_limit;
}

void Terminal::release(Process &p) {
    p.released_ = true;
    if (!p.gone_ && !p.task_->exited) {
        p.quit_ = true;
        kernel_->wake_up_process(*p.task_);
        run_until([&p] { return p.task_->exited; }, 0);
    }
    reap_released();
}

void Terminal::reap_released() {
    for (auto it = procs_.begin(); it != procs_.end();) {
        Process &p = **it;
        if (p.released_ && (p.task_->exited || p.gone_)) {
            p.task_->memory.clear();
            p.task_->memory.shrink_to_fit();
            it = procs_.erase(it);
            ++freed_;
        } else {
            ++it;
        }
    }
    // The user memory of many processes (64 KiB each) goes back to the
    // system, not only to the heap, so that a burst of them leaves no trace.
    if (freed_ >= 64) {
        malloc_trim(0);
        freed_ = 0;
    }
}

Process &Terminal::spawn(int uid, const std::string &name) {
    reap_released();
    procs_.push_back(std::unique_ptr<Process>(new Process(*this, uid, name)));
    Process &p = *procs_.back();
    // Let it reach its idle point in user space.
    run_until([&] { return p.task_->ts.state != TASK_RUNNING || p.task_->exited; }, 0);
    return p;
}

std::string Terminal::log_text() const {
    std::string s;
    for (const LogLine &l : kernel_->log()) s += l.text;
    return s;
}

std::size_t Terminal::log_count(const std::string &line) const {
    std::size_t n = 0;
    for (const LogLine &l : kernel_->log())
        if (l.text == line) ++n;
    return n;
}

int Terminal::level(const std::string &line) const {
    const auto r = wiring::resolve(line);
    if (!r) {
        diagnostics_.error("board", "no line named " + line);
        return -1;
    }
    return r->on_expander ? level(r->xpin) : level(r->pin);
}

const LevelHistory &Terminal::levels(const std::string &line) const {
    const auto r = wiring::resolve(line);
    if (!r) {
        static const LevelHistory none("no line", nullptr);
        diagnostics_.error("board", "no line named " + line);
        return none;
    }
    return r->on_expander ? levels(r->xpin) : levels(r->pin);
}

bool Terminal::drive(const std::string &line, std::optional<int> level) {
    const auto r = wiring::resolve(line);
    if (!r || r->on_expander) return false;
    drive(r->pin, level);
    return true;
}

void Terminal::drive(PinId pin, std::optional<int> level) {
    Board &b = *board_;
    for (InputLine *l : {&b.hook, &b.xin0, &b.xin1, &b.tamper, &b.bracket_tamper}) {
        if (!(l->pin() == pin)) continue;
        if (level)
            l->set_level(*level);
        else
            l->release();
        return;
    }
    soc_->gpio.drive(pin, level);
}

void Terminal::on_change(PinId pin, std::function<void(Time, int)> fn) {
    soc_->gpio.on_change(pin, std::move(fn));
}

void Terminal::corrupt_i2c_transfers(int count) {
    I2cBus &bus = soc_->i2c;
    for (int k = 1; k <= count; ++k)
        bus.faults.corrupt_transfer[bus.transfers() + static_cast<std::uint64_t>(k)] =
            static_cast<std::uint8_t>(1u << (rng_() % 8));
}

void Terminal::corrupt_i2c_rate(double rate) { soc_->i2c.faults.corrupt_rate = rate; }

void Terminal::hold_i2c_clock(std::optional<Time> duration) {
    I2cBus &bus = soc_->i2c;
    bus.hold_clock(true);
    if (duration) events_.schedule_in(*duration, [&bus] { bus.hold_clock(false); });
}

void Terminal::clear_faults() {
    board_->expander.set_absent(false);
    soc_->i2c.faults = {};
    soc_->i2c.hold_clock(false);
}

std::optional<Time> Terminal::watchdog_expiry() const {
    if (!soc_->wdt.enabled()) return std::nullopt;
    return soc_->wdt.expiry();
}

void Terminal::restart_through_watchdog() {
    using W = Watchdog;
    RegisterBus &bus = soc_->bus;
    bus.write(S3c2410::kWdtBase + W::WTCON, W::kBootWtcon);  // stopped while it is set
    bus.write(S3c2410::kWdtBase + W::WTDAT, 1);
    bus.write(S3c2410::kWdtBase + W::WTCNT, 1);
    bus.write(S3c2410::kWdtBase + W::WTCON, W::kBootWtcon | W::kEnable | W::kResetEnable);
}

std::optional<std::uint32_t> Terminal::soc_register(const std::string &name) const {
    std::string want;
    for (const char c : name) want += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const RegisterBlock *blocks[] = {&soc_->gpio, &soc_->intc, &soc_->pwm, &soc_->wdt, &soc_->iic};
    for (const RegisterBlock *b : blocks)
        for (std::uint32_t off = 0; off < 0x200; off += 4)
            if (const char *n = b->register_name(off); n != nullptr && want == n)
                return b->stored(off);
    return std::nullopt;
}

std::vector<std::string> Terminal::kernel_threads() const {
    std::vector<std::string> names;
    for (const auto &t : kernel_->tasks()) {
        if (t->kind != TaskKind::KernelThread || t->exited) continue;
        names.emplace_back(t->ts.comm, strnlen(t->ts.comm, sizeof t->ts.comm));
    }
    return names;
}

// ---- the calls that reach into the models ----
bool Terminal::loaded() const { return kernel_->loader().loaded() && !kernel_->halted(); }
void *Terminal::symbol(const char *name) const { return kernel_->loader().symbol(name); }
void Terminal::run_for(Time duration) { kernel_->run_for(duration); }
bool Terminal::run_until(const std::function<bool()> &done, Time timeout) {
    return kernel_->run_until(done, now() + timeout);
}
void Terminal::set_retention(Retention r) { soc_->retention.set(r); }
const RetentionPolicy &Terminal::retention() const { return soc_->retention; }
void Terminal::mark(Time t) { soc_->retention.set_mark(t); }
int Terminal::level(PinId pin) const { return soc_->gpio.level(pin); }
const LevelHistory &Terminal::levels(PinId pin) const { return soc_->gpio.levels(pin); }
int Terminal::level(ExpanderPin pin) const { return board_->expander.level(pin.port, pin.bit); }
const LevelHistory &Terminal::levels(ExpanderPin pin) const {
    return board_->expander.levels(pin.port, pin.bit);
}
void Terminal::set_expander_absent(bool absent) { board_->expander.set_absent(absent); }
bool Terminal::expander_absent() const { return board_->expander.absent(); }
KernelFaults &Terminal::load_faults() { return kernel_->faults; }
const std::vector<LogLine> &Terminal::log() const { return kernel_->log(); }
const std::vector<LcdCall> &Terminal::lcd_calls() const { return board_->lcd_panel.calls(); }
const Record<I2cRecord, &I2cRecord::start> &Terminal::i2c_record() const {
    return soc_->i2c.retained();
}
void Terminal::on_i2c_record(std::function<void(const I2cRecord &)> fn) {
    soc_->i2c.on_record = std::move(fn);
}
void Terminal::on_i2c_clock_hold(std::function<void(Time, bool)> fn) {
    soc_->i2c.on_clock_hold = std::move(fn);
}
const std::vector<Time> &Terminal::resets() const { return soc_->wdt.resets(); }
bool Terminal::halted() const { return kernel_->halted(); }
std::vector<std::uint64_t> Terminal::i2c_transfers_between(Time from, Time to) const {
    return soc_->i2c.transfers_between(from, to);
}
std::string Terminal::i2c_transfer_text(std::uint64_t transfer) const {
    return soc_->i2c.transfer_text(transfer);
}
const DevNode *Terminal::device_node(const std::string &name) const {
    return kernel_->vfs().node(name);
}

int Process::pid() const { return task_->ts.pid; }
int Process::uid() const { return task_->uid; }

}  // namespace sim
