// A task of the kernel model: its kernel structure (what get_current()
// returns to the module), its context and its user memory.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/context.h"
#include "platform/kernel.h"

namespace sim {

enum class TaskKind { Idle, Loader, KernelThread, User };

// A piece of a user process's address space.
struct UserRegion {
    std::uint32_t base;
    std::uint32_t size;
    bool readable;
    bool writable;
    std::vector<std::uint8_t> bytes;
};

struct Task {
    task_struct ts{};
    TaskKind kind = TaskKind::Idle;
    int uid = 0;
    int gid = 0;
    std::unique_ptr<Context> ctx;
    std::function<void()> body;
    int (*thread_fn)(void *) = nullptr;
    void *thread_arg = nullptr;
    int parent = 0;
    bool on_runqueue = false;
    bool exited = false;
    bool killed = false;  // ended by the terminal at teardown
    bool daemonized = false;
    bool reparented = false;
    bool saved_masked = false;
    long exit_code = 0;
    std::jmp_buf exit_jb{};
    std::vector<UserRegion> memory;
    // A schedule_timeout entry is armed (the tick clears the flag when it
    // expires the entry).
    bool timer_armed = false;
};

}  // namespace sim
