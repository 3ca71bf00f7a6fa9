#include "cpu/line_coverage.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "cpu/arm_module.h"

namespace sim {

namespace {

struct Row {
    std::uint32_t offset;
    std::string file;
    int line;
    bool end;  // the end of a sequence: no instruction of its own
};

// The object's line table by ELF section: rows in address order.
bool line_table(const std::string &path, std::map<unsigned, std::vector<Row>> &out,
                std::string &why) {
    static const Dwfl_Callbacks callbacks = {
        nullptr, dwfl_standard_find_debuginfo, dwfl_offline_section_address, nullptr};
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr) {
        why = dwfl_errmsg(-1);
        return false;
    }
    Dwfl_Module *mod = dwfl_report_offline(dwfl, "module", path.c_str(), -1);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (mod == nullptr) {
        why = path + ": " + dwfl_errmsg(-1);
        dwfl_end(dwfl);
        return false;
    }
    Dwarf_Addr bias = 0;
    {
        Dwarf_Die *cu = nullptr;
        while ((cu = dwfl_nextcu(dwfl, cu, &bias)) != nullptr) {
            std::size_t n = 0;
            if (dwfl_getsrclines(cu, &n) != 0) continue;
            for (std::size_t i = 0; i < n; ++i) {
                Dwfl_Line *l = dwfl_onesrcline(cu, i);
                Dwarf_Addr addr = 0;
                int line = 0;
                const char *file = dwfl_lineinfo(l, &addr, &line, nullptr, nullptr, nullptr);
                if (file == nullptr) continue;
                bool end = false;
                if (Dwarf_Line *dl = dwfl_dwarf_line(l, &bias); dl != nullptr)
                    dwarf_lineendsequence(dl, &end);
                Dwarf_Addr rel = addr;
                const int idx = dwfl_module_relocate_address(mod, &rel);
                if (idx < 0) continue;
                Elf32_Word shndx = 0;
                if (dwfl_module_relocation_info(mod, static_cast<unsigned>(idx), &shndx) ==
                    nullptr)
                    continue;
                out[shndx].push_back({static_cast<std::uint32_t>(rel), file, line, end});
            }
        }
    }
    dwfl_end(dwfl);
    for (auto &[s, rows] : out)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row &a, const Row &b) { return a.offset < b.offset; });
    if (out.empty()) why = path + ": no DWARF line table (built without -g?)";
    return !out.empty();
}

// A conditional B or BL (ARM state): a condition other than "always" and
// "never", and the branch encoding.
bool conditional_branch(std::uint32_t word) {
    const std::uint32_t cond = word >> 28;
    return cond < 0xE && ((word >> 25) & 7u) == 5u;
}


// The offsets of the conditional branches in each executable section.
std::map<unsigned, std::vector<std::uint32_t>> branches_of(const std::string &path) {
    std::map<unsigned, std::vector<std::uint32_t>> out;
    elf_version(EV_CURRENT);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    if (Elf *elf = elf_begin(fd, ELF_C_READ, nullptr); elf != nullptr) {
        for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_PROGBITS ||
                (sh.sh_flags & SHF_EXECINSTR) == 0)
                continue;
            const Elf_Data *d = elf_getdata(scn, nullptr);
            if (d == nullptr || d->d_buf == nullptr) continue;
            const auto *bytes = static_cast<const unsigned char *>(d->d_buf);
            for (std::size_t off = 0; off + 4 <= d->d_size; off += 4) {
                const std::uint32_t w = bytes[off] | bytes[off + 1] << 8 | bytes[off + 2] << 16 |
                                        static_cast<std::uint32_t>(bytes[off + 3]) << 24;
                if (conditional_branch(w))
                    out[static_cast<unsigned>(elf_ndxscn(scn))].push_back(
                        static_cast<std::uint32_t>(off));
            }
        }
        elf_end(elf);
    }
    ::close(fd);
    return out;
}

struct Collector {
    LineCoverage coverage;
    std::string path;
    ~Collector() {
        std::string why;
        if (!coverage.write(path, why)) std::cerr << "tz2sim: --coverage: " << why << "\n";
    }
};

}  // namespace

LineCoverage *LineCoverage::process_collector() {
    static Collector *c = [] {
        const char *path = std::getenv("TZ2_COVERAGE");
        if (path == nullptr || *path == 0) return static_cast<Collector *>(nullptr);
        static Collector one;
        one.path = path;
        return &one;
    }();
    return c == nullptr ? nullptr : &c->coverage;
}

void LineCoverage::watch(ArmModuleImage &image) {
    ArmModuleImage *img = &image;
    image.cpu().on_instruction = [this, img](std::uint32_t pc) {
        const LinkedModule &m = img->linked();
        for (const LinkedSection &s : m.sections)
            if (s.elf_index != 0 && pc >= s.address && pc - s.address < s.size) {
                // An instruction whose condition fails does nothing: its line
                // has not run for it, and a conditional branch falls through.
                const std::uint32_t word = img->cpu().read_u32(pc);
                const bool passes = img->cpu().condition_passes(word);
                const std::pair<unsigned, std::uint32_t> at{s.elf_index, pc - s.address};
                const std::lock_guard lock(mutex);
                if (passes) executed[img->path()].insert(at);
                if (conditional_branch(word)) {
                    reached[img->path()].insert(at);
                    branches[img->path()][at] |= passes ? kTaken : kNotTaken;
                }
                return;
            }
    };
}

std::string LineCoverage::lcov(std::string &why) const {
    const std::lock_guard lock(mutex);
    // file -> line -> executed
    std::map<std::string, std::map<int, bool>> lines;
    // file -> line -> its conditional branches in address order: -1 never
    // reached, else the flags seen
    std::map<std::string, std::map<int, std::vector<int>>> brda;
    for (const auto &[object, pcs] : executed) {
        std::map<unsigned, std::vector<Row>> table;
        if (!line_table(object, table, why)) return {};
        for (const auto &[shndx, rows] : table)
            for (const Row &r : rows)
                if (!r.end) lines[r.file][r.line];
        const auto row_of = [&](unsigned shndx, std::uint32_t off) -> const Row * {
            const auto t = table.find(shndx);
            if (t == table.end()) return nullptr;
            const auto &rows = t->second;
            auto it = std::upper_bound(rows.begin(), rows.end(), off,
                                       [](std::uint32_t o, const Row &r) { return o < r.offset; });
            if (it == rows.begin()) return nullptr;
            --it;
            return it->end ? nullptr : &*it;
        };
        for (const auto &[shndx, off] : pcs)
            if (const Row *r = row_of(shndx, off)) lines[r->file][r->line] = true;
        const auto seen = branches.find(object);
        for (const auto &[shndx, offs] : branches_of(object))
            for (const std::uint32_t off : offs) {
                const Row *r = row_of(shndx, off);
                if (r == nullptr) continue;
                int flags = -1;
                if (reached.count(object) && reached.at(object).count({shndx, off})) {
                    flags = 0;
                    if (seen != branches.end())
                        if (const auto b = seen->second.find({shndx, off}); b != seen->second.end())
                            flags = b->second;
                }
                brda[r->file][r->line].push_back(flags);
            }
    }
    std::string o = "TN:tz2sim\n";
    for (const auto &[file, hits] : lines) {
        o += "SF:" + file + "\n";
        std::size_t hit = 0;
        for (const auto &[line, ran] : hits) {
            o += "DA:" + std::to_string(line) + "," + (ran ? "1" : "0") + "\n";
            hit += ran;
        }
        // Block: the branch's place among the line's; branch 0 taken, 1 not.
        std::size_t found = 0, taken = 0;
        for (const auto &[line, flags] : brda[file])
            for (std::size_t b = 0; b < flags.size(); ++b)
                for (int way = 0; way < 2; ++way) {
                    const int bit = way == 0 ? kTaken : kNotTaken;
                    const bool t = flags[b] > 0 && (flags[b] & bit) != 0;
                    o += "BRDA:" + std::to_string(line) + "," + std::to_string(b) + "," +
                         std::to_string(way) + "," + (flags[b] < 0 ? "-" : t ? "1" : "0") + "\n";
                    ++found;
                    taken += t;
                }
        if (found != 0)
            o += "BRF:" + std::to_string(found) + "\nBRH:" + std::to_string(taken) + "\n";
        o += "LF:" + std::to_string(hits.size()) + "\nLH:" + std::to_string(hit) +
             "\nend_of_record\n";
    }
    return o;
}

bool LineCoverage::write(const std::string &path, std::string &why) const {
    const std::string text = lcov(why);
    if (text.empty() && !executed.empty()) return false;
    std::ofstream f(path, std::ios::binary);
    f << (text.empty() ? "TN:tz2sim\n" : text);
    f.close();
    if (!f) why = "cannot write " + path;
    return static_cast<bool>(f);
}

}  // namespace sim
