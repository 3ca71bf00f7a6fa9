// A user process of the virtual terminal and its system calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_time.h"
#include "tz2/tz2_keypad.h"

namespace sim {

class Terminal;
struct Task;  // the kernel model's (kernel/task.h)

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
    static constexpr unsigned kReadWrite = 2;  // O_RDWR, named apart from the C library's macro

    int pid() const;
    int uid() const;
    Task &task() { return *task_; }

    // Blocking calls: each runs the simulation until the call returns or
    // `timeout` of simulated time has passed (then result() of the call is
    // not available: the *_call variants below show it).
    int open(const std::string &path = TZ2_NODE_PATH, unsigned flags = kReadWrite,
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
    // The same, queued behind the programs before it: it starts when they are
    // done, in the same stretch on the CPU (at once when the process is idle).
    std::shared_ptr<Call> queue_program(std::function<void(Call &)> body);
    // Forgets the queued programs that have not started.
    void drop_queued() { queue_.clear(); }

    // System calls, made from inside the process's own program: each returns
    // to user space as the kernel's does, where the signals are taken.
    long sys_open(const std::string &path, unsigned flags = kReadWrite);
    long sys_close(int fd);
    long sys_read(int fd, std::uint32_t uaddr, std::size_t count);
    long sys_write(int fd, std::uint32_t uaddr, std::size_t count);
    long sys_ioctl(int fd, unsigned cmd, unsigned long arg);

    // A signal: interrupts an interruptible sleep in a system call; sent
    // between calls, it stays pending until the next call's first
    // interruptible sleep. Signals are taken on the return from each call.
    void signal(int sig);
    bool busy() const { return !queue_.empty() || running_; }
    // Its board was reset: the process is gone, every call it had or starts
    // ends at once with -EIO.
    bool gone() const { return gone_; }

    // Gives `other` a descriptor of this process's open file `fd`, as a
    // second thread sharing the file table has it: its number there, or a
    // negative errno. Only the last close of the file releases it.
    int share(int fd, Process &other);
    // Forgets a descriptor share() gave this process, without a call.
    void drop_shared(int fd);

    // User memory.
    void map(std::uint32_t base, std::uint32_t size, bool readable, bool writable);
    void poke(std::uint32_t addr, const std::string &bytes);
    std::string peek(std::uint32_t addr, std::size_t n);

  private:
    friend class Terminal;
    Process(Terminal &t, int uid, const std::string &name);
    std::shared_ptr<Call> start(std::function<void(Call &)> op);
    void loop();
    long returned(long result);  // the way back to user space
    void board_reset();          // the calls in flight end with -EIO

    Terminal &term_;
    Task *task_ = nullptr;
    std::deque<std::pair<std::function<void(Call &)>, std::shared_ptr<Call>>> queue_;
    std::function<void(Call &)> running_op_;
    std::shared_ptr<Call> running_call_;
    bool running_ = false;
    bool quit_ = false;
    bool gone_ = false;
    bool released_ = false;
    std::vector<int> fds_;
};

}  // namespace sim
