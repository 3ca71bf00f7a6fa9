#include "cpu/arm_exports.h"

#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"

namespace sim {

using Kind = ArmCpu::TrapKind;
using Call = ArmCpu::TrapCall;

ArmKernelExports::ArmKernelExports(ArmCpu &cpu) : cpu_(cpu) {
    Kernel &k = cpu.kernel();
    cpu.add_data("jiffies", 4, [&k](std::uint8_t *word) {
        const auto v = static_cast<std::uint32_t>(k.jiffies_ref());
        std::memcpy(word, &v, 4);
    });
    cpu.add_trap("request_irq", Kind::Inline, [this](const Call &c) { return request_irq(c); });
    cpu.add_trap("free_irq", Kind::Inline, [this](const Call &c) { return free_irq(c); });
    cpu.add_trap("schedule", Kind::Leaves, [&k](const Call &) {
        k.schedule();
        return 0u;
    });
    cpu.add_trap("wake_up_process", Kind::Inline, [&k](const Call &c) {
        if (Task *t = c.cpu->task_at(c.arg(0)); t != nullptr)
            k.wake_up_process(*t);
        else
            k.error("wake_up_process of something that is not a task");
        return 0u;
    });
    cpu.add_trap("kill_proc", Kind::Inline, [&k](const Call &c) {
        return static_cast<std::uint32_t>(k.kill_proc(static_cast<int>(c.arg(0)),
                                                      static_cast<int>(c.arg(1)),
                                                      static_cast<int>(c.arg(2))));
    });
    cpu.add_trap("printk", Kind::Inline, [&k](const Call &c) {
        const std::string text = format_arm_printk(c, 1);
        k.printk(text);
        return static_cast<std::uint32_t>(text.size());
    });
}

ArmKernelExports::~ArmKernelExports() = default;

void ArmKernelExports::irq_entry(int irq, void *handler, pt_regs *) {
    auto *h = static_cast<IrqHandler *>(handler);
    h->cpu->call(h->handler, {static_cast<std::uint32_t>(irq), h->dev_id, 0u});
}

std::uint32_t ArmKernelExports::request_irq(const Call &c) {
    const unsigned irq = c.arg(0);
    auto h = std::make_unique<IrqHandler>(
        IrqHandler{&cpu_, c.arg(1), c.arg(4), c.arg(3) != 0 ? cpu_.read_string(c.arg(3)) : ""});
    // A null handler is refused by the kernel, as a null host handler is.
    const int r = cpu_.kernel().request_irq(irq, c.arg(1) != 0 ? &irq_entry : nullptr, c.arg(2),
                                            h->name.c_str(), h.get());
    if (r == 0) irqs_[irq] = std::move(h);
    return static_cast<std::uint32_t>(r);
}

std::uint32_t ArmKernelExports::free_irq(const Call &c) {
    const unsigned irq = c.arg(0);
    const auto it = irqs_.find(irq);
    if (it == irqs_.end()) {
        cpu_.kernel().free_irq(irq, nullptr);  // the kernel reports the line as not requested
        return 0;
    }
    // Another device id is the kernel's error to report, as with the host module.
    cpu_.kernel().free_irq(irq, it->second->dev_id == c.arg(1) ? it->second.get() : nullptr);
    irqs_.erase(it);
    return 0;
}

std::string format_arm_printk(const Call &c, unsigned first_vararg) {
    const std::string fmt = c.cpu->read_string(c.arg(0), 1024);
    unsigned next = first_vararg;
    std::string out;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out.push_back(fmt[i]);
            continue;
        }
        // A conversion: flags, width, precision, length, then the letter.
        std::size_t j = i + 1;
        while (j < fmt.size() && std::strchr("-+ #0", fmt[j]) != nullptr) ++j;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
        }
        std::string spec = fmt.substr(i, j - i);
        while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h')) ++j;  // all 32 bits here
        if (j >= fmt.size()) break;
        const char conv = fmt[j];
        char buf[64];
        switch (conv) {
        case 'd':
        case 'i':
            std::snprintf(buf, sizeof buf, (spec + "d").c_str(), static_cast<int>(c.arg(next++)));
            out += buf;
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            std::snprintf(buf, sizeof buf, (spec + conv).c_str(), c.arg(next++));
            out += buf;
            break;
        case 'c':
            std::snprintf(buf, sizeof buf, (spec + "c").c_str(), static_cast<int>(c.arg(next++)));
            out += buf;
            break;
        case 'p':
            std::snprintf(buf, sizeof buf, "%08x", c.arg(next++));
            out += buf;
            break;
        case 's': {
            const std::uint32_t p = c.arg(next++);
            const std::string s = p == 0 ? "<NULL>" : c.cpu->read_string(p, 1024);
            std::vector<char> big(s.size() + 64);
            std::snprintf(big.data(), big.size(), (spec + "s").c_str(), s.c_str());
            out += big.data();
            break;
        }
        case '%':
            out.push_back('%');
            break;
        default:
            out += spec;
            out.push_back(conv);
            break;
        }
        i = j;
    }
    return out;
}

}  // namespace sim
