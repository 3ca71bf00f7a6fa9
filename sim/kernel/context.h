// Stackful cooperative contexts for process contexts of the kernel model
// (the module loader, kernel threads, user processes).
//
// Contexts are only ever resumed from the scheduler's own stack and only
// yield back to it. A context is destroyed only once its body has returned
// or if it never started: a suspended context is never destroyed, because
// unwinding its stack would run through driver code that has no unwind tables.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace sim {

class Context {
  public:
    explicit Context(std::function<void()> body, std::size_t stack_size = 256 * 1024);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // From the scheduler: runs the context until it yields or its body returns.
    void resume();
    // From inside the context: back to the scheduler.
    void yield();

    bool started() const { return started_; }
    bool finished() const { return finished_; }
    // The context whose stack is running, or nullptr on the scheduler's stack.
    static Context *running() { return running_; }
    static const char *backend();
    // The body's trampoline; internal.
    static void entry(Context *self);

  private:
    struct Impl;

    std::function<void()> body_;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
    bool finished_ = false;
    static Context *running_;
};

}  // namespace sim
