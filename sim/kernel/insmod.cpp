#include "kernel/insmod.h"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace sim {

// The object's words are little-endian, and so are both hosts we run on;
// reading ELF structures with memcpy relies on that.
static_assert(std::endian::native == std::endian::little, "insmod reads little-endian ELF");

namespace {

// The object as read: headers checked against the file's size before use.
class Object {
  public:
    // Keeps a reference, not a copy: the vector must outlive the Object and stay unchanged while
    // it is in use.
    explicit Object(const std::vector<std::uint8_t> &bytes) : b_(bytes) {}

    // Subtracts instead of adding, so that huge values from the file cannot wrap. With 100 bytes,
    // offset 90 and size 10 fit and size 11 does not; offset 101 fails the first test before the
    // subtraction could go below zero.
    bool fits(std::uint64_t offset, std::uint64_t size) const {
        return offset <= b_.size() && size <= b_.size() - offset;
    }
    template <typename T>
    T at(std::uint64_t offset) const {
        T v{};
        // Copied rather than cast, since a file offset need not be aligned for T. There is no
        // bounds check here: the caller must have established that the range fits.
        std::memcpy(&v, b_.data() + offset, sizeof v);
        return v;
    }
    const std::uint8_t *data(std::uint64_t offset) const { return b_.data() + offset; }

    // An empty string when the object is fit to link, else why not.
    std::string read_headers() {
        // The size test has to come first, as the comparison and the two identification bytes read
        // next lie within EI_NIDENT.
        if (b_.size() < EI_NIDENT || std::memcmp(b_.data(), ELFMAG, SELFMAG) != 0)
            return "not an ELF file";
        if (b_[EI_CLASS] != ELFCLASS32 || b_[EI_DATA] != ELFDATA2LSB)
            return "ELF file not for this architecture (not 32-bit little-endian)";
        if (!fits(0, sizeof(Elf32_Ehdr))) return "truncated ELF header";
        eh = at<Elf32_Ehdr>(0);
        if (eh.e_machine != EM_ARM)
            return "ELF file not for this architecture (machine " + std::to_string(eh.e_machine) +
                   ", not ARM)";
        if (eh.e_type != ET_REL) return "ELF file not a relocatable object";
        if (eh.e_shentsize != sizeof(Elf32_Shdr)) return "unexpected section header size";
        // The product is taken in 64 bits. This check must pass before the loop below reads the
        // header table.
        if (!fits(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr)))
            return "truncated: section headers beyond the end of the file";
        for (unsigned i = 0; i < eh.e_shnum; ++i)
            sh.push_back(at<Elf32_Shdr>(eh.e_shoff + std::uint64_t{i} * sizeof(Elf32_Shdr)));
        // Later reads of section contents rely on this loop. NOBITS sections are exempt because
        // they occupy no file bytes, so their offset must never be used for a copy.
        for (unsigned i = 0; i < sh.size(); ++i)
            if (sh[i].sh_type != SHT_NOBITS && sh[i].sh_type != SHT_NULL &&
                !fits(sh[i].sh_offset, sh[i].sh_size))
                return "truncated: section " + std::to_string(i) + " beyond the end of the file";
        // Names are read from the string tables' file data, so they must be
        // string tables; an allocated section of type NULL has no data to copy.
        if (eh.e_shstrndx >= sh.size() || sh[eh.e_shstrndx].sh_type != SHT_STRTAB)
            return "no section name table";
        for (unsigned i = 1; i < sh.size(); ++i)
            if (sh[i].sh_type == SHT_NULL && (sh[i].sh_flags & SHF_ALLOC))
                return "section " + std::to_string(i) + " allocated but of type NULL";
        for (unsigned i = 0; i < sh.size(); ++i) {
            if (sh[i].sh_type == SHT_SYMTAB) {
                // Index 0 doubles as "none found yet", which works because entry 0 of a section
                // table is reserved. A single table is required since relocations are resolved
                // through one array of symbol values.
                if (symtab != 0) return "more than one symbol table";
                symtab = i;
            }
        }
        if (symtab == 0) return "no symbol table";
        // The entry size must match Elf32_Sym because symbol_count() and symbol() step through the
        // table by that size.
        if (sh[symtab].sh_link >= sh.size() || sh[sh[symtab].sh_link].sh_type != SHT_STRTAB ||
            sh[symtab].sh_entsize != sizeof(Elf32_Sym))
            return "bad symbol table";
        return "";
    }

    std::string string_at(unsigned table, std::uint32_t offset) const {
        if (table >= sh.size()) return "";
        const Elf32_Shdr &s = sh[table];
        // A bad offset yields an empty string, so callers cannot tell it from a name that really
        // is empty.
        if (s.sh_type != SHT_STRTAB || offset >= s.sh_size) return "";
        const char *p = reinterpret_cast<const char *>(data(s.sh_offset + offset));
        // The length is bounded by the end of the section, so a last string with no terminator
        // stops there.
        return std::string(p, strnlen(p, s.sh_size - offset));
    }
    std::string section_name(unsigned i) const { return string_at(eh.e_shstrndx, sh[i].sh_name); }
    std::size_t symbol_count() const { return sh[symtab].sh_size / sizeof(Elf32_Sym); }
    // Does not check i; callers keep it below symbol_count().
    Elf32_Sym symbol(std::size_t i) const {
        return at<Elf32_Sym>(sh[symtab].sh_offset + i * sizeof(Elf32_Sym));
    }
    std::string symbol_name(const Elf32_Sym &s) const {
        return string_at(sh[symtab].sh_link, s.st_name);
    }

    Elf32_Ehdr eh{};
    std::vector<Elf32_Shdr> sh;
    unsigned symtab = 0;

  private:
    const std::vector<std::uint8_t> &b_;
};

// modutils' obj_load_order_prio: sections are laid out by descending
// priority, and in file order within one priority, so that code comes first,
// then read-only data, then data, then bss.
unsigned load_order_prio(const std::string &name, std::uint32_t flags, std::uint32_t type) {
    // Each bit outweighs all the lower ones together. Ordinary .text scores 32+16+8+4+2 = 62,
    // .rodata 58, .data 50 and .bss 48, while .text.init scores 30 and so lands behind .bss.
    unsigned prio = 0;
    // Matches names made of a dot, four characters and ".init", such as .text.init or .data.init;
    // a plain ".init" does not count.
    const bool init_section =
        name.size() == 10 && name[0] == '.' && name.compare(5, 5, ".init") == 0;
    if (!init_section) prio |= 32;
    if (flags & SHF_ALLOC) prio |= 16;
    if (!(flags & SHF_WRITE)) prio |= 8;
    if (flags & SHF_EXECINSTR) prio |= 4;
    if (type != SHT_NOBITS) prio |= 2;
    return prio;
}

std::uint64_t align_up(std::uint64_t v, std::uint64_t align) {
    // Alignments of 0 and 1 both leave v alone. For example, 97 aligned to 4 gives 100 / 4 * 4 =
    // 100, and 96 stays 96.
    return align > 1 ? (v + align - 1) / align * align : v;
}

// A module that does not fit in the vmalloc area above its base, or in the
// terminal's RAM, is refused before anything is allocated.
std::uint64_t module_area(std::uint32_t base) {
    constexpr std::uint64_t kRam = 64u << 20;
    return base < kArmVmallocEnd ? std::min<std::uint64_t>(kArmVmallocEnd - base, kRam) : 0;
}

// modutils takes the module's flag from its using_checksums tag (atoi, 0
// without the tag) and the kernel's from the value of its export
// Using_Versions (kernel_uses_versions).
int module_uses_checksums(const ModuleTags &tags) {
    for (auto &[k, v] : tags)
        if (k == "using_checksums") return std::atoi(v.c_str());
    return 0;
}

// insmod reads a kernel_version only in the form A.B.C (more may follow).
bool version_readable(const std::string &v) {
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t digits = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        if (part == 2) return i > digits;
        if (i >= v.size() || v[i] != '.') return false;
        ++i;
    }
    return false;
}

ModuleTags parse_tags(const std::uint8_t *p, std::size_t n) {
    ModuleTags tags;
    std::size_t i = 0;
    while (i < n) {
        // Bounded by the bytes left, so an unterminated last string ends with the section.
        const std::size_t len = strnlen(reinterpret_cast<const char *>(p + i), n - i);
        const std::string s(reinterpret_cast<const char *>(p + i), len);
        const auto eq = s.find('=');
        // Splits at the first '=', so a value may itself contain one: "parm=a=b" gives "parm" and
        // "a=b". Strings without '=' are dropped, which also skips the empty ones that zero
        // padding produces.
        if (eq != std::string::npos) tags.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        i += len + 1;
    }
    return tags;
}

}  // namespace

// The first match in layout order wins. The pointer refers into sections, so it is valid only
// until that vector changes or goes away.
const LinkedSection *LinkedModule::section(const std::string &name) const {
    for (auto &s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

const LinkedSection *LinkedModule::section_of(unsigned elf_index) const {
    // Index 0 is refused because .this and .kstrtab both carry it; without the test, a lookup of 0
    // would return .this.
    for (auto &s : sections)
        if (s.elf_index == elf_index && elf_index != 0) return &s;
    return nullptr;
}

// An address outside the image reads as 0, which the caller cannot tell from a stored zero.
std::uint32_t LinkedModule::word(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (address >= base && address - base + 4 <= image.size())
        std::memcpy(&v, image.data() + (address - base), 4);
    return v;
}

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // Only a failed open gives nullopt; an empty file gives an empty vector, which insmod_link
    // then reports as not an ELF file.
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

KernelSymbolTable parse_kernel_symbols(std::istream &in) {
    KernelSymbolTable table;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address >> name)) continue;
        char *end = nullptr;
        const unsigned long value = std::strtoul(address.c_str(), &end, 16);
        if (end == address.c_str() || *end != '\0') continue;  // not "address name"
        table.emplace(name, static_cast<std::uint32_t>(value));
    }
    return table;
}

KernelSymbolTable read_kernel_symbols(const std::string &path) {
    std::ifstream in(path);
    return parse_kernel_symbols(in);
}

std::string_view without_version(std::string_view name) {
    // modutils' ncv_strcmp (a UP kernel, no "smp_" prefix): "_R" and eight
    // characters at the end.
    if (name.size() > 10 && name[name.size() - 10] == '_' && name[name.size() - 9] == 'R')
        name.remove_suffix(10);
    return name;
}

int kernel_uses_versions(const KernelSymbolTable &kernel) {
    const auto it = kernel.find("Using_Versions");
    return it == kernel.end() ? 0 : static_cast<int>(it->second);
}

InsmodResult insmod_link(const std::vector<std::uint8_t> &bytes, const KernelSymbolTable &kernel,
                         const InsmodOptions &options) {
    InsmodResult result;
    const std::string &file = options.filename.empty() ? options.name : options.filename;
    const std::string prefix = file + ": ";
    auto fail = [&](const std::string &why) {
        result.errors.push_back(prefix + why);
        return result;
    };

    Object obj(bytes);
    if (std::string why = obj.read_headers(); !why.empty()) return fail(why);

    LinkedModule m;
    m.base = options.base;

    // The tags first, read from the file (.modinfo is never loaded): insmod
    // refuses a module built for another kernel before it links anything.
    // It compares the versions only when the module or the kernel has no
    // symbol versions; with both versioned the symbols' checksums decide.
    for (unsigned i = 0; i < obj.sh.size(); ++i)
        if (obj.section_name(i) == ".modinfo" && obj.sh[i].sh_type == SHT_PROGBITS)
            m.tags = parse_tags(obj.data(obj.sh[i].sh_offset), obj.sh[i].sh_size);
    const std::string *version = nullptr;
    for (auto &[k, v] : m.tags)
        if (k == "kernel_version") version = &v;
    if (version == nullptr || !version_readable(*version))
        return fail("couldn't find the kernel version the module was compiled for");
    if ((module_uses_checksums(m.tags) == 0 || kernel_uses_versions(kernel) == 0) &&
        *version != options.kernel_version) {
        const std::string text = "kernel-module version mismatch\n\t" + file +
                                 " was compiled for kernel version " + *version +
                                 "\n\twhile this kernel is version " + options.kernel_version;
        if (!options.force) return fail(text + ".");
        result.warnings.push_back(prefix + "Warning: " + text);
    }

    // Layout: the kernel's struct module first, then the object's allocated
    // sections by load priority, then the string table insmod adds for the
    // module's name.
    struct Placed {
        LinkedSection s;
        unsigned prio;
        std::uint32_t align;
        unsigned order;
    };
    std::vector<Placed> placed;
    for (unsigned i = 1; i < obj.sh.size(); ++i) {
        const Elf32_Shdr &s = obj.sh[i];
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_REL || s.sh_type == SHT_RELA) continue;
        LinkedSection ls{obj.section_name(i), i, 0, s.sh_size, s.sh_flags, s.sh_type == SHT_NOBITS};
        if (ls.name == ".modinfo") continue;  // modutils clears its SHF_ALLOC
        placed.push_back({ls, load_order_prio(ls.name, s.sh_flags, s.sh_type),
                          std::max<std::uint32_t>(s.sh_addralign, 1), i});
    }
    const std::string name_string = options.name;
    placed.push_back(
        {LinkedSection{".kstrtab", 0, 0, static_cast<std::uint32_t>(name_string.size() + 1),
                       SHF_ALLOC, false},
         load_order_prio(".kstrtab", SHF_ALLOC, SHT_PROGBITS), 1,
         static_cast<unsigned>(obj.sh.size())});
    // The PLT, as modutils' ARM back end makes it: an entry for each symbol
    // some PC24 or PLT32 relocation names, in a writable section it adds
    // after the others.
    std::map<unsigned, std::uint32_t> plt_offset;  // symbol index -> entry offset
    for (unsigned r = 1; r < obj.sh.size(); ++r) {
        const Elf32_Shdr &rs = obj.sh[r];
        if (rs.sh_type != SHT_REL) continue;
        for (std::uint32_t e = 0; e + sizeof(Elf32_Rel) <= rs.sh_size; e += sizeof(Elf32_Rel)) {
            const Elf32_Rel rel = obj.at<Elf32_Rel>(rs.sh_offset + e);
            const unsigned type = ELF32_R_TYPE(rel.r_info);
            if (type != R_ARM_PC24 && type != R_ARM_PLT32) continue;
            const unsigned sym = ELF32_R_SYM(rel.r_info);
            if (!plt_offset.count(sym))
                plt_offset.emplace(sym, static_cast<std::uint32_t>(plt_offset.size()) *
                                            ArmPltEntry::kSize);
        }
    }
    if (!plt_offset.empty())
        placed.push_back({LinkedSection{".plt", 0, 0,
                                        static_cast<std::uint32_t>(plt_offset.size()) *
                                            ArmPltEntry::kSize,
                                        SHF_ALLOC | SHF_WRITE, false},
                          load_order_prio(".plt", SHF_ALLOC | SHF_WRITE, SHT_PROGBITS), 8,
                          static_cast<unsigned>(obj.sh.size() + 1)});
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed &a, const Placed &b) { return a.prio > b.prio; });

    // In 64 bits, so that sizes and alignments from the file cannot wrap.
    std::uint64_t offset = 0;
    m.sections.push_back(
        LinkedSection{".this", 0, m.base, KernelModuleStruct::kSize, SHF_ALLOC | SHF_WRITE, false});
    offset = KernelModuleStruct::kSize;
    bool data_started = false;
    bool after_plt = false;
    const std::uint64_t area = module_area(m.base);
    for (auto &p : placed) {
        // The PLT is code among the data: apart, it gets a page of its own.
        const bool plt = p.s.elf_index == 0 && p.s.name == ".plt";
        if (options.data_apart_from_code &&
            ((!data_started && (p.s.flags & SHF_WRITE)) || plt || after_plt)) {
            offset = align_up(offset, 4096);
            data_started = true;
        }
        after_plt = plt;
        offset = align_up(offset, p.align);
        if (offset + p.s.size > area)
            return fail("too large for the kernel's module area (section " + p.s.name + " ends " +
                        std::to_string(offset + p.s.size) + " bytes in, " +
                        std::to_string(area) + " at most)");
        p.s.address = m.base + static_cast<std::uint32_t>(offset);
        offset += p.s.size;
        m.sections.push_back(p.s);
    }
    m.image.assign(static_cast<std::size_t>(offset), 0);
    m.this_module = m.base;
    for (auto &s : m.sections) {
        if (s.nobits) continue;
        if (s.elf_index != 0) {
            std::memcpy(m.image.data() + (s.address - m.base),
                        obj.data(obj.sh[s.elf_index].sh_offset), s.size);
        } else if (s.name == ".kstrtab") {
            std::memcpy(m.image.data() + (s.address - m.base), name_string.c_str(), s.size);
        }
    }

    // Symbol versions as modutils matches them: the module's flag from its
    // using_checksums tag, the kernel's from its Using_Versions symbol. Equal
    // flags compare names exactly (a version that differs leaves the symbol
    // unresolved); different flags compare them without the version suffix.
    const bool plain_names = module_uses_checksums(m.tags) != kernel_uses_versions(kernel);
    std::map<std::string_view, std::uint32_t> kernel_plain;
    if (plain_names)
        for (auto &[name, address] : kernel) kernel_plain.emplace(without_version(name), address);
    auto kernel_symbol = [&](const std::string &name) -> const std::uint32_t * {
        if (auto k = kernel.find(name); k != kernel.end()) return &k->second;
        if (!plain_names) return nullptr;
        const std::string_view plain = without_version(name);
        if (plain.size() != name.size()) {
            const auto k = kernel.find(std::string(plain));
            return k == kernel.end() ? nullptr : &k->second;
        }
        const auto k = kernel_plain.find(plain);
        return k == kernel_plain.end() ? nullptr : &k->second;
    };

    // Symbols: the object's own by section, the undefined ones from the
    // kernel; __this_module is insmod's struct module.
    std::vector<std::uint32_t> value(obj.symbol_count(), 0);
    std::vector<std::string> unresolved;
    for (std::size_t i = 1; i < obj.symbol_count(); ++i) {
        const Elf32_Sym s = obj.symbol(i);
        const std::string name = obj.symbol_name(s);
        const unsigned bind = ELF32_ST_BIND(s.st_info);
        if (s.st_shndx == SHN_UNDEF) {
            if (name.empty()) continue;
            if (name == "__this_module") {
                value[i] = m.this_module;
            } else if (const std::uint32_t *k = kernel_symbol(name)) {
                value[i] = *k;
            } else if (bind != STB_WEAK) {
                unresolved.push_back(name);
            }
        } else if (s.st_shndx == SHN_ABS) {
            value[i] = s.st_value;
        } else if (s.st_shndx == SHN_COMMON) {
            return fail("common symbol " + name + " (build with -fno-common)");
        } else if (const LinkedSection *sec = m.section_of(s.st_shndx)) {
            value[i] = sec->address + s.st_value;
            if (bind == STB_GLOBAL && !name.empty()) m.globals[name] = value[i];
        }
    }
    if (!unresolved.empty()) {
        for (auto &n : unresolved) result.errors.push_back(prefix + "unresolved symbol " + n);
        return result;
    }

    // Relocations: REL entries (the addend is in the place), the types the
    // 2.4 ARM insmod applies to an object without a GOT. Like insmod, every
    // entry is tried and each bad one named before the load is refused.
    const LinkedSection *plt = m.section(".plt");
    std::vector<bool> plt_made(plt_offset.size(), false);
    bool bad_relocation = false;
    for (unsigned r = 1; r < obj.sh.size(); ++r) {
        const Elf32_Shdr &rs = obj.sh[r];
        if (rs.sh_type == SHT_RELA) return fail("RELA relocations (ARM objects use REL)");
        if (rs.sh_type != SHT_REL) continue;
        const LinkedSection *target = m.section_of(rs.sh_info);
        if (target == nullptr) continue;  // relocations of a section that is not loaded
        if (rs.sh_link != obj.symtab) return fail("relocations against another symbol table");
        for (std::uint32_t e = 0; e + sizeof(Elf32_Rel) <= rs.sh_size; e += sizeof(Elf32_Rel)) {
            const Elf32_Rel rel = obj.at<Elf32_Rel>(rs.sh_offset + e);
            const unsigned type = ELF32_R_TYPE(rel.r_info);
            const unsigned sym = ELF32_R_SYM(rel.r_info);
            if (sym >= value.size())
                return fail("relocation against symbol " + std::to_string(sym) +
                            " beyond the symbol table");
            if (target->nobits || target->size < 4 || rel.r_offset > target->size - 4)
                return fail("relocation outside its section " + target->name);
            const std::uint32_t where = target->address + rel.r_offset;
            std::uint8_t *loc = m.image.data() + (where - m.base);
            std::uint32_t insn;
            std::memcpy(&insn, loc, 4);
            const std::uint32_t s = value[sym];
            switch (type) {
                case R_ARM_NONE:
                    break;
                case R_ARM_ABS32:
                    insn += s;
                    break;
                case R_ARM_PC24:
                case R_ARM_PLT32: {
                    // The symbol's PLT entry is filled at its first use; the
                    // branch goes to the symbol if it reaches (S - P within
                    // 32 MiB), else to the entry. The addend in the
                    // instruction's 24 bits is added to the word offset.
                    const std::uint32_t entry = plt->address + plt_offset.at(sym);
                    if (!plt_made[plt_offset.at(sym) / ArmPltEntry::kSize]) {
                        plt_made[plt_offset.at(sym) / ArmPltEntry::kSize] = true;
                        const std::uint32_t words[2] = {ArmPltEntry::kLoadPc, s};
                        std::memcpy(m.image.data() + (entry - m.base), words, sizeof words);
                    }
                    std::uint32_t v = s - where;
                    const auto distance = static_cast<std::int32_t>(v);
                    if (distance < -0x02000000 || distance >= 0x02000000) v = entry - where;
                    if ((v & 3) != 0) {
                        result.errors.push_back(prefix + "Dangerous relocation of type " +
                                                std::to_string(type) + " for " +
                                                obj.symbol_name(obj.symbol(sym)));
                        bad_relocation = true;
                    }
                    insn = (insn & 0xFF000000u) | ((insn + (v >> 2)) & 0x00FFFFFFu);
                    break;
                }
                default:
                    // obj_arm.c's own line, then insmod's.
                    result.warnings.push_back("Warning: unhandled reloc " + std::to_string(type));
                    result.errors.push_back(prefix + "Unhandled relocation of type " +
                                            std::to_string(type) +
                                            (sym != 0 ? " for " + obj.symbol_name(obj.symbol(sym))
                                                      : std::string()));
                    bad_relocation = true;
                    continue;
            }
            std::memcpy(loc, &insn, 4);
        }
    }
    if (bad_relocation) return result;

    auto entry = [&](const char *name) -> std::uint32_t {
        auto it = m.globals.find(name);
        return it == m.globals.end() ? 0 : it->second;
    };
    m.init_module = entry("init_module");
    m.cleanup_module = entry("cleanup_module");
    if (m.init_module == 0) return fail("no init_module");
    if (m.cleanup_module == 0) return fail("no cleanup_module");

    // What insmod fills in of the kernel's struct module before
    // sys_init_module; the kernel sets the rest.
    auto put = [&](std::uint32_t field, std::uint32_t v) {
        std::memcpy(m.image.data() + field, &v, 4);
    };
    put(KernelModuleStruct::kSizeOfStruct, KernelModuleStruct::kSize);
    put(KernelModuleStruct::kName, m.section(".kstrtab")->address);
    put(KernelModuleStruct::kModuleSize, static_cast<std::uint32_t>(m.image.size()));
    put(KernelModuleStruct::kInit, m.init_module);
    put(KernelModuleStruct::kCleanup, m.cleanup_module);

    result.module = std::move(m);
    return result;
}

}  // namespace sim
