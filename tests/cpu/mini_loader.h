// A minimal linker for the emulated CPU's test objects: lays the allocated
// sections of a relocatable ARM object out one after the other, resolves its
// undefined symbols against the CPU's exports and applies R_ARM_ABS32 and
// R_ARM_PC24 relocations. Only what the test objects need; the virtual
// terminal's own insmod takes over for the module itself.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/arm_cpu.h"

namespace cpu_test {

struct Linked {
    std::map<std::string, std::uint32_t> symbols;  // defined globals
    std::uint32_t at(const std::string &name) const {
        const auto it = symbols.find(name);
        if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
        return it->second;
    }
};

inline Linked link_object(sim::ArmCpu &cpu, const std::string &path, std::uint32_t base) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    if (file.size() < sizeof(Elf32_Ehdr)) throw std::runtime_error("not an object: " + path);
    const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(file.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_type != ET_REL ||
        eh->e_machine != EM_ARM)
        throw std::runtime_error("not a relocatable ARM object: " + path);
    const auto *sh = reinterpret_cast<const Elf32_Shdr *>(file.data() + eh->e_shoff);
    std::vector<std::uint32_t> addr(eh->e_shnum, 0);
    std::uint32_t end = base;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if ((sh[i].sh_flags & SHF_ALLOC) == 0) continue;
        std::uint32_t align = sh[i].sh_addralign ? sh[i].sh_addralign : 1;
        // Writable data on pages of its own: a store to a page that holds
        // translated code makes the emulator translate that code again.
        if (sh[i].sh_flags & SHF_WRITE) align = std::max<std::uint32_t>(align, 0x1000);
        end = (end + align - 1) / align * align;
        addr[i] = end;
        end += sh[i].sh_size;
    }
    cpu.map_ram(base, (end - base + 0xFFF) & ~0xFFFu);
    for (unsigned i = 0; i < eh->e_shnum; ++i)
        if ((sh[i].sh_flags & SHF_ALLOC) && sh[i].sh_type == SHT_PROGBITS && sh[i].sh_size)
            cpu.write_memory(addr[i], file.data() + sh[i].sh_offset, sh[i].sh_size);

    Linked out;
    std::vector<std::uint32_t> value;  // by symbol index
    const Elf32_Sym *syms = nullptr;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        syms = reinterpret_cast<const Elf32_Sym *>(file.data() + sh[i].sh_offset);
        const char *names = file.data() + sh[sh[i].sh_link].sh_offset;
        const unsigned n = sh[i].sh_size / sizeof(Elf32_Sym);
        value.resize(n);
        for (unsigned s = 0; s < n; ++s) {
            const std::string name = names + syms[s].st_name;
            if (syms[s].st_shndx == SHN_UNDEF) {
                if (s == 0) continue;
                value[s] = cpu.export_address(name);
                if (value[s] == 0) throw std::runtime_error("unresolved symbol " + name);
            } else if (syms[s].st_shndx < eh->e_shnum) {
                value[s] = addr[syms[s].st_shndx] + syms[s].st_value;
                if (ELF32_ST_BIND(syms[s].st_info) == STB_GLOBAL) out.symbols[name] = value[s];
            }
        }
    }
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_REL || addr[sh[i].sh_info] == 0) continue;
        const auto *rel = reinterpret_cast<const Elf32_Rel *>(file.data() + sh[i].sh_offset);
        for (unsigned r = 0; r < sh[i].sh_size / sizeof(Elf32_Rel); ++r) {
            const std::uint32_t p = addr[sh[i].sh_info] + rel[r].r_offset;
            const std::uint32_t s = value.at(ELF32_R_SYM(rel[r].r_info));
            std::uint32_t word = cpu.read_u32(p);
            switch (ELF32_R_TYPE(rel[r].r_info)) {
            case R_ARM_ABS32:
                word += s;
                break;
            case R_ARM_PC24: {
                const std::int32_t addend = static_cast<std::int32_t>(word << 8) >> 6;
                const std::int32_t off = static_cast<std::int32_t>(s - p) + addend;
                if (off < -(1 << 25) || off >= (1 << 25))
                    throw std::runtime_error("branch out of range");
                word = (word & 0xFF000000u) | ((static_cast<std::uint32_t>(off) >> 2) & 0xFFFFFFu);
                break;
            }
            default:
                throw std::runtime_error("unhandled relocation type " +
                                         std::to_string(ELF32_R_TYPE(rel[r].r_info)));
            }
            cpu.write_u32(p, word);
        }
    }
    return out;
}

}  // namespace cpu_test
