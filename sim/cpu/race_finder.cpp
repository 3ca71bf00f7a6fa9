#include "cpu/race_finder.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "board/board.h"
#include "cpu/arm_module.h"
#include "kernel/kernel.h"
#include "platform/regs.h"
#include "soc/s3c2410.h"

namespace sim {

void RaceControl::natural() {
    armed_ = false;
    ended_ = true;
    if (!injected_) {
        injected_ = true;
        inject_();
    }
}

namespace race {

// Timer 0 (the I/O tick) counts out now: its interrupt takes the place of
// the one that was due. A request on its own would be a tick more, and the
// Wiegand output would step past a bit the timer never pulsed.
std::function<void(Terminal &)> io_tick(std::function<void(Terminal &)> cause) {
    return [cause = std::move(cause)](Terminal &t) {
        cause(t);
        static_assert(regs::IRQ_TIMER0 == 10);  // timer 0's reload
        t.soc().pwm.expire_now(0);
    };
}

// EINT16 on GPG8; the kernel numbers EINT4-23 as IRQs 32-51.
std::function<void(Terminal &)> keypad_int() {
    static_assert(regs::IRQ_EINT16 == 32 + 16 - 4);
    return [](Terminal &t) { t.soc().gpio.request_eint(16); };
}

std::function<void(Terminal &)> wiegand_edge(int line, Time width) {
    return [line, width](Terminal &t) { t.board().wiegand_reader().glitch(line, t.now(), width); };
}

}  // namespace race

namespace {

std::string demangled(const char *name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d != nullptr ? d : name;
    std::free(d);
    return out;
}

// The object's function symbols at their linked addresses: (address, size, name).
struct CodeSymbol {
    std::uint32_t address, size;
    std::string name;
};
std::vector<CodeSymbol> code_symbols(const std::vector<std::uint8_t> &b, const LinkedModule &m) {
    std::vector<CodeSymbol> out;
    if (b.size() < sizeof(Elf32_Ehdr)) return out;
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    const auto shdr = [&](unsigned i) {
        Elf32_Shdr sh{};
        const std::size_t off = eh.e_shoff + std::size_t{i} * eh.e_shentsize;
        if (off + sizeof sh <= b.size()) std::memcpy(&sh, b.data() + off, sizeof sh);
        return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf32_Shdr sh = shdr(i);
        if (sh.sh_type != SHT_SYMTAB) continue;
        const Elf32_Shdr strtab = shdr(sh.sh_link);
        for (std::size_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size;
             off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, b.data() + off, sizeof sym);
            if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF ||
                sym.st_shndx >= SHN_LORESERVE)
                continue;
            const LinkedSection *sec = m.section_of(sym.st_shndx);
            if (sec == nullptr || strtab.sh_offset + sym.st_name >= b.size()) continue;
            const char *name = reinterpret_cast<const char *>(b.data() + strtab.sh_offset + sym.st_name);
            out.push_back({sec->address + (sym.st_value & ~1u), sym.st_size, demangled(name)});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const CodeSymbol &a, const CodeSymbol &c) { return a.address < c.address; });
    return out;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

}  // namespace

RaceObservation RaceFinder::run(std::uint64_t target, RaceRun *at, std::uint64_t *count) {
    Terminal::Options o;
    o.cpu = Terminal::Cpu::Arm;
    o.module_path = s_.object;
    Terminal t(o);
    RaceObservation obs;
    if (t.load() != 0) {
        obs.broken.push_back("the object did not load");
        return obs;
    }
    auto *image = dynamic_cast<ArmModuleImage *>(t.kernel().loader().image());
    if (image == nullptr) {
        obs.broken.push_back("not on the emulated CPU");
        return obs;
    }
    if (!have_window_) {
        const std::string path = s_.object.empty() ? Terminal::default_arm_module_path() : s_.object;
        const auto bytes = read_file_bytes(path);
        const auto syms = bytes ? code_symbols(*bytes, image->linked()) : std::vector<CodeSymbol>{};
        for (const CodeSymbol &c : syms) {
            window_.symbols.emplace_back(c.address, c.name);
            const bool match = s_.window.empty() || c.name == s_.window ||
                               c.name.rfind(s_.window + "(", 0) == 0;
            if (!match || c.size == 0) continue;
            if (s_.window.empty()) {
                window_.lo = window_.lo == 0 ? c.address : std::min(window_.lo, c.address);
                window_.hi = std::max(window_.hi, c.address + c.size);
            } else {
                window_.lo = c.address;
                window_.hi = c.address + c.size;
            }
        }
        have_window_ = true;
    }
    if (window_.hi == 0) {
        obs.broken.push_back("no function " + s_.window + " in the object");
        return obs;
    }

    RaceControl control;
    control.inject_ = [&] { s_.inject(t); };
    std::uint64_t hits = 0;
    image->cpu().on_instruction = [&](std::uint32_t pc) {
        if (pc < window_.lo || pc >= window_.hi || !control.counting()) return;
        if (hits == target && !control.injected_) {
            control.injected_ = true;
            s_.inject(t);
            if (at != nullptr) {
                at->pc = pc;
                const auto it = std::upper_bound(
                    window_.symbols.begin(), window_.symbols.end(), pc,
                    [](std::uint32_t a, const auto &sym) { return a < sym.first; });
                at->where = it == window_.symbols.begin()
                                ? hex(pc)
                                : std::prev(it)->second + "+" + hex(pc - std::prev(it)->first);
            }
        }
        ++hits;
    };
    s_.run(t, control, obs);
    image->cpu().on_instruction = nullptr;
    if (count != nullptr) *count = hits;

    for (const LogLine &l : t.log()) obs.log.push_back(l.text);
    for (const auto &f : t.board().wiegand_receiver.frames()) obs.frames.push_back(f.bits);
    // An event stored and never read while a reader waits for one.
    const auto *slot = static_cast<const unsigned char *>(image->symbol("theKey"));
    const auto *frame = static_cast<const int *>(image->symbol("wieg_in_len"));
    bool waiting = false;
    for (const auto &task : t.kernel().tasks())
        if (task->kind == TaskKind::User && !task->exited && task->ts.state == TASK_INTERRUPTIBLE)
            waiting = true;
    if (waiting && ((slot != nullptr && *slot != 0) || (frame != nullptr && *frame != 0)))
        obs.broken.push_back("an event is stored and a reader sleeps");
    for (const std::string &e : t.errors()) obs.broken.push_back("model error: " + e);
    return obs;
}

RaceObservation RaceFinder::undisturbed() { return run(~std::uint64_t{0}, nullptr, nullptr); }

RaceReport RaceFinder::report(const std::vector<std::uint64_t> &targets, std::uint64_t count,
                              RaceObservation base) {
    RaceReport r;
    r.undisturbed = std::move(base);
    r.boundaries = count;
    for (std::uint64_t k : targets) {
        RaceRun one;
        one.boundary = k;
        one.observed = run(k, &one, nullptr);
        ++r.runs;
        if (!one.observed.same_result(r.undisturbed) || !one.observed.broken.empty())
            r.findings.push_back(std::move(one));
    }
    return r;
}

RaceReport RaceFinder::every_boundary() {
    std::uint64_t count = 0;
    RaceObservation base = run(~std::uint64_t{0}, nullptr, &count);
    std::vector<std::uint64_t> targets(count);
    for (std::uint64_t k = 0; k < count; ++k) targets[k] = k;
    return report(targets, count, std::move(base));
}

RaceReport RaceFinder::random_boundaries(std::uint64_t seed, unsigned runs) {
    std::uint64_t count = 0;
    RaceObservation base = run(~std::uint64_t{0}, nullptr, &count);
    std::vector<std::uint64_t> targets;
    std::mt19937_64 rng(seed);
    for (unsigned i = 0; i < runs && count > 0; ++i)
        targets.push_back(std::uniform_int_distribution<std::uint64_t>(0, count - 1)(rng));
    return report(targets, count, std::move(base));
}

std::string RaceReport::text() const {
    std::string s = std::to_string(runs) + " runs over " + std::to_string(boundaries) +
                    " boundaries; undisturbed: events \"" + undisturbed.events + "\", " +
                    std::to_string(undisturbed.log.size()) + " log lines, " +
                    std::to_string(undisturbed.frames.size()) + " frames";
    for (const std::string &b : undisturbed.broken) s += "; undisturbed breaks: " + b;
    s += "\n";
    for (const RaceRun &r : findings) {
        s += "  boundary " + std::to_string(r.boundary) + " at " + r.where + ": events \"" +
             r.observed.events + "\"";
        if (r.observed.log != undisturbed.log) s += ", another log";
        if (r.observed.frames != undisturbed.frames) s += ", other frames";
        for (const std::string &b : r.observed.broken) s += "; " + b;
        s += "\n";
    }
    return s;
}

}  // namespace sim
