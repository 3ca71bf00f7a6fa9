// Signals: a pending set per task; a signal ends an interruptible sleep.
#include "kernel/kernel.h"

namespace sim {

int Kernel::kill_proc(int pid, int sig, int priv) {
    (void)priv;
    preempt();
    Task *t = find_task(pid);
    if (tracing_) trace("kill_proc " + std::to_string(pid) + " " + std::to_string(sig));
    if (t == nullptr) return -3;  // ESRCH
    send_signal(*t, sig);
    return 0;
}

void Kernel::send_signal(Task &t, int sig) {
    if (sig <= 0 || sig > 64) return;
    const unsigned idx = static_cast<unsigned>(sig - 1);
    t.ts.pending.sig[idx / 32] |= 1UL << (idx % 32);
    recalc_sigpending(&t.ts);
    if (t.ts.sigpending && t.ts.state == TASK_INTERRUPTIBLE) wake_up_process(t);
}

}  // namespace sim
