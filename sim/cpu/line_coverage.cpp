#include "cpu/line_coverage.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
                const std::lock_guard lock(mutex);
                executed[img->path()].insert({s.elf_index, pc - s.address});
                return;
            }
    };
}

std::string LineCoverage::lcov(std::string &why) const {
    const std::lock_guard lock(mutex);
    // file -> line -> executed
    std::map<std::string, std::map<int, bool>> lines;
    for (const auto &[object, pcs] : executed) {
        std::map<unsigned, std::vector<Row>> table;
        if (!line_table(object, table, why)) return {};
        for (const auto &[shndx, rows] : table)
            for (const Row &r : rows)
                if (!r.end) lines[r.file][r.line];
        for (const auto &[shndx, off] : pcs) {
            const auto t = table.find(shndx);
            if (t == table.end()) continue;
            const auto &rows = t->second;
            auto it = std::upper_bound(rows.begin(), rows.end(), off,
                                       [](std::uint32_t o, const Row &r) { return o < r.offset; });
            if (it == rows.begin()) continue;
            --it;
            if (!it->end) lines[it->file][it->line] = true;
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
