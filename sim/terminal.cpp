#include "terminal.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
#ifndef TZ2_TEST_MODULE_PATH
#define TZ2_TEST_MODULE_PATH "tz2_keypad_test.so"
#endif

// ---- Process ---------------------------------------------------------------------

Process::Process(Terminal &t, int uid, const std::string &name) : term_(t) {
    task_ = &t.kernel().spawn(TaskKind::User, name, uid, [this] { loop(); });
    map(kBuffer, kBufferSize, true, true);
}

void Process::loop() {
    Kernel &k = term_.kernel();
    for (;;) {
        while (op_ == nullptr && !quit_) {
            task_->ts.state = TASK_UNINTERRUPTIBLE;
            k.schedule();
        }
        if (op_ == nullptr) break;
        // The operation lives in members, not on this stack, so a context
        // ended at teardown leaves nothing behind.
        running_op_ = std::move(op_);
        running_call_ = std::move(call_);
        op_ = nullptr;
        running_ = true;
        running_op_(*running_call_);
        // Signals are taken on the way back to user space.
        task_->ts.pending = {};
        recalc_sigpending(&task_->ts);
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

std::shared_ptr<Call> Process::start(std::function<void(Call &)> op) {
    if (busy()) {
        term_.kernel().error("a process started a system call while another was in progress");
        auto c = std::make_shared<Call>();
        c->done = true;
        c->result = -EBUSY;
        return c;
    }
    op_ = std::move(op);
    call_ = std::make_shared<Call>();
    auto c = call_;
    term_.kernel().wake_up_process(*task_);
    return c;
}

bool Process::wait(const std::shared_ptr<Call> &call, Time timeout) {
    return term_.run_until([&] { return call->done; }, timeout);
}

int Process::open(const std::string &path, unsigned flags, Time timeout) {
    auto c = start([this, path, flags](Call &call) {
        call.result = term_.kernel().vfs().open(*task_, path, flags);
        if (call.result >= 0) fds_.push_back(static_cast<int>(call.result));
    });
    return wait(c, timeout) ? static_cast<int>(c->result) : -ETIMEDOUT;
}

int Process::close(int fd, Time timeout) {
    auto c = start([this, fd](Call &call) {
        call.result = term_.kernel().vfs().close(*task_, fd);
        for (auto it = fds_.begin(); it != fds_.end(); ++it)
            if (*it == fd) {
                fds_.erase(it);
                break;
            }
    });
    return wait(c, timeout) ? static_cast<int>(c->result) : -ETIMEDOUT;
}

std::shared_ptr<Call> Process::start_read(int fd, std::size_t count, std::uint32_t uaddr) {
    return start([this, fd, count, uaddr](Call &call) {
        call.result = term_.kernel().vfs().read(*task_, fd, uaddr, count);
        if (call.result > 0) call.data = peek(uaddr, static_cast<std::size_t>(call.result));
    });
}

std::shared_ptr<Call> Process::start_write(int fd, std::uint32_t uaddr, std::size_t count) {
    return start([this, fd, uaddr, count](Call &call) {
        call.result = term_.kernel().vfs().write(*task_, fd, uaddr, count);
    });
}

std::shared_ptr<Call> Process::start_ioctl(int fd, unsigned cmd, unsigned long arg) {
    return start([this, fd, cmd, arg](Call &call) {
        call.result = term_.kernel().vfs().ioctl(*task_, fd, cmd, arg);
    });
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
    // Between calls it stays pending, and the next call's interruptible
    // sleep returns at once.
    term_.kernel().send_signal(*task_, sig);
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

Terminal::Cpu Terminal::cpu_from_environment() {
    const char *cpu = std::getenv("TZ2_CPU");
    return cpu != nullptr && std::strcmp(cpu, "arm") == 0 ? Cpu::Arm : Cpu::Host;
}

bool Terminal::have_arm_cpu() { return arm_cpu_installer() != nullptr; }

std::string Terminal::default_arm_module_path() {
    if (const char *p = std::getenv("TZ2_ARM_MODULE"); p != nullptr && *p != 0) return p;
    return TZ2_ARM_MODULE_PATH;
}

Terminal::Terminal() : Terminal(Options{}) {}

Terminal::Terminal(Options options) : options_(std::move(options)), rng_(options_.seed) {
    soc_ = std::make_unique<S3c2410>(events_, diagnostics_);
    kernel_ = std::make_unique<Kernel>(events_, *soc_, diagnostics_, options_.jiffies_start);
    soc_->on_board_reset = [this](Time) { kernel_->halt("watchdog expired"); };
    board_ = std::make_unique<Board>(events_, *soc_, diagnostics_);
    board_->lcd_panel.install();
    soc_->i2c.set_rng(rng_);
    board_->keys.set_rng(rng_);
    if (const char *echo = std::getenv("TZ2_ECHO_LOG"); echo != nullptr && *echo == '1')
        kernel_->echo_log = true;
    if (options_.cpu == Cpu::Arm) {
        if (InstallArmCpu install = arm_cpu_installer(); install != nullptr)
            install(kernel_->loader(), *kernel_);
        else
            kernel_->error("the emulated CPU is not in this build (" TZ2_CPU_LIBRARY ")");
    }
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
    if (const char *p = std::getenv("TZ2_MODULE"); p != nullptr && *p != 0) return p;
    return TZ2_MODULE_PATH;
}

std::string Terminal::test_module_path() { return TZ2_TEST_MODULE_PATH; }

int Terminal::load(Time timeout) {
    const std::string path = !options_.module_path.empty() ? options_.module_path
                             : options_.cpu == Cpu::Arm    ? default_arm_module_path()
                                                           : default_module_path();
    auto result = std::make_shared<std::optional<int>>();
    kernel_->spawn(TaskKind::Loader, "insmod", 0,
                   [this, path, result] { *result = kernel_->loader().load(path); });
    if (!run_until([&] { return result->has_value(); }, timeout)) {
        kernel_->error("module load did not return within the deadline");
        return -ETIMEDOUT;
    }
    return **result;
}

int Terminal::unload(Time timeout) {
    auto result = std::make_shared<std::optional<int>>();
    kernel_->spawn(TaskKind::Loader, "rmmod", 0,
                   [this, result] { *result = kernel_->loader().unload(); });
    if (!run_until([&] { return result->has_value(); }, timeout)) {
        kernel_->error("module unload did not return within the deadline");
        return -ETIMEDOUT;
    }
    return **result;
}

bool Terminal::run_in_kernel(std::function<void()> body, Time timeout) {
    auto done = std::make_shared<bool>(false);
    kernel_->spawn(TaskKind::Loader, "ktest", 0, [body = std::move(body), done] {
        body();
        *done = true;
    });
    return run_until([&] { return *done; }, timeout);
}

Process &Terminal::spawn(int uid, const std::string &name) {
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

}  // namespace sim
