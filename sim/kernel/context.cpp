#include "context.h"

#include <cassert>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

// AddressSanitizer: GCC says so with __SANITIZE_ADDRESS__, clang (the fuzz
// build) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TZ2_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TZ2_ASAN 1
#endif
#endif
#if defined(TZ2_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(TZ2_CONTEXT_UCONTEXT)
#include <ucontext.h>
#else
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#endif

namespace sim {

Context *Context::running_ = nullptr;

namespace {

// The scheduler's stack, learned at the first switch back to it (AddressSanitizer).
const void *g_main_stack_bottom = nullptr;
std::size_t g_main_stack_size = 0;

// A stack with a guard page below it.
struct Stack {
    void *base = nullptr;  // start of the mapping (guard page)
    std::size_t mapped = 0;
    char *bottom = nullptr;  // lowest usable address
    std::size_t size = 0;

    explicit Stack(std::size_t want) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size = (want + page - 1) / page * page;
        mapped = size + page;
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::perror("context stack");
            std::abort();
        }
        mprotect(base, page, PROT_NONE);
        bottom = static_cast<char *>(base) + page;
    }
    ~Stack() {
#ifdef TZ2_ASAN
        // A context left by longjmp leaves its frames' shadow poisoned; what
        // is mapped here next (a module's data, say) must not inherit it.
        ASAN_UNPOISON_MEMORY_REGION(bottom, size);
#endif
        munmap(base, mapped);
    }
    char *top() const { return bottom + size; }
};

inline void start_switch(void **fake, const void *bottom, std::size_t size) {
#ifdef TZ2_ASAN
    __sanitizer_start_switch_fiber(fake, bottom, size);
#else
    (void)fake;
    (void)bottom;
    (void)size;
#endif
}

inline void finish_switch(void *fake, const void **bottom_old, std::size_t *size_old) {
#ifdef TZ2_ASAN
    __sanitizer_finish_switch_fiber(fake, bottom_old, size_old);
#else
    (void)fake;
    (void)bottom_old;
    (void)size_old;
#endif
}

}  // namespace

#if defined(TZ2_CONTEXT_UCONTEXT)

struct Context::Impl {
    Stack stack;
    ucontext_t self{};
    ucontext_t caller{};
    explicit Impl(std::size_t n) : stack(n) {}
};

const char *Context::backend() { return "ucontext"; }

namespace {
void ucontext_trampoline(unsigned hi, unsigned lo) {
    const std::uintptr_t p = (static_cast<std::uintptr_t>(hi) << 16 << 16) | lo;
    Context::entry(reinterpret_cast<Context *>(p));
}
}  // namespace

#else

struct Context::Impl {
    Stack stack;
    boost::context::fiber self;    // where resume() goes
    boost::context::fiber caller;  // where yield() goes
    explicit Impl(std::size_t n) : stack(n) {}
};

const char *Context::backend() { return "fiber"; }

namespace {
// Hands Boost.Context a stack we allocated, so its bounds are known.
struct BorrowedStack {
    char *top;
    std::size_t size;
    boost::context::stack_context allocate() {
        boost::context::stack_context sc;
        sc.size = size;
        sc.sp = top;
        return sc;
    }
    void deallocate(boost::context::stack_context &) noexcept {}
};
}  // namespace

#endif

Context::Context(std::function<void()> body, std::size_t stack_size)
    : body_(std::move(body)), impl_(std::make_unique<Impl>(stack_size)) {}

Context::~Context() {
    if (started_ && !finished_) {
        std::fprintf(stderr, "sim::Context destroyed while suspended\n");
        std::abort();
    }
}

void Context::entry(Context *self) {
    const void *old_bottom = nullptr;
    std::size_t old_size = 0;
    finish_switch(nullptr, &old_bottom, &old_size);
    if (g_main_stack_bottom == nullptr) {
        g_main_stack_bottom = old_bottom;
        g_main_stack_size = old_size;
    }
    self->body_();
    self->finished_ = true;
    running_ = nullptr;
    // The last switch away from this stack: nothing to save for it.
    start_switch(nullptr, g_main_stack_bottom, g_main_stack_size);
}

#if defined(TZ2_CONTEXT_UCONTEXT)

void Context::resume() {
    assert(running_ == nullptr && !finished_);
    if (!started_) {
        started_ = true;
        getcontext(&impl_->self);
        impl_->self.uc_stack.ss_sp = impl_->stack.bottom;
        impl_->self.uc_stack.ss_size = impl_->stack.size;
        impl_->self.uc_link = &impl_->caller;
        const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(this);
        makecontext(&impl_->self, reinterpret_cast<void (*)()>(&ucontext_trampoline), 2,
                    static_cast<unsigned>(p >> 16 >> 16), static_cast<unsigned>(p & 0xFFFFFFFFu));
    }
    running_ = this;
    void *fake = nullptr;
    start_switch(&fake, impl_->stack.bottom, impl_->stack.size);
    swapcontext(&impl_->caller, &impl_->self);
    finish_switch(fake, nullptr, nullptr);
    running_ = nullptr;
}

void Context::yield() {
    assert(running_ == this);
    running_ = nullptr;
    void *fake = nullptr;
    start_switch(&fake, g_main_stack_bottom, g_main_stack_size);
    swapcontext(&impl_->self, &impl_->caller);
    finish_switch(fake, nullptr, nullptr);
    running_ = this;
}

#else

void Context::resume() {
    assert(running_ == nullptr && !finished_);
    if (!started_) {
        started_ = true;
        impl_->self = boost::context::fiber(std::allocator_arg,
                                            BorrowedStack{impl_->stack.top(), impl_->stack.size},
                                            [this](boost::context::fiber &&caller) {
                                                impl_->caller = std::move(caller);
                                                entry(this);
                                                return std::move(impl_->caller);
                                            });
    }
    running_ = this;
    void *fake = nullptr;
    start_switch(&fake, impl_->stack.bottom, impl_->stack.size);
    impl_->self = std::move(impl_->self).resume();
    finish_switch(fake, nullptr, nullptr);
    running_ = nullptr;
}

void Context::yield() {
    assert(running_ == this);
    running_ = nullptr;
    void *fake = nullptr;
    start_switch(&fake, g_main_stack_bottom, g_main_stack_size);
    impl_->caller = std::move(impl_->caller).resume();
    finish_switch(fake, nullptr, nullptr);
    running_ = this;
}

#endif

}  // namespace sim
