// Our insmod on the shipped ARM object: every relocation checked against the
// object's own relocation entries, and broken objects refused with insmod's
// messages.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "kernel/insmod.h"
#include "kernel/kernel.h"

namespace {

using sim::InsmodOptions;
using sim::KernelSymbolTable;
using sim::LinkedModule;
using testing::HasSubstr;

KernelSymbolTable listed_exports() { return sim::read_kernel_symbols(TZ2_KERNEL_SYMBOLS_FILE); }

// The kernel's name of an export: versioned in a kernel with versions.
std::string kernel_name(const KernelSymbolTable &k, const std::string &plain) {
    for (auto &[name, address] : k)
        if (sim::without_version(name) == plain) return name;
    ADD_FAILURE() << "no " << plain << " in the kernel's table";
    return plain;
}

std::vector<std::uint8_t> shipped_object() {
    auto bytes = sim::read_file_bytes(TZ2_ARM_MODULE_OBJECT);
    EXPECT_TRUE(bytes.has_value()) << TZ2_ARM_MODULE_OBJECT;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// A read-only view of the object's ELF tables, written apart from insmod's
// own reader so that the checks do not repeat its reading.
struct Elf {
    const std::vector<std::uint8_t> &b;
    template <typename T>
    T at(std::size_t off) const {
        T v{};
        std::memcpy(&v, b.data() + off, sizeof v);
        return v;
    }
    Elf32_Ehdr eh() const { return at<Elf32_Ehdr>(0); }
    Elf32_Shdr sh(unsigned i) const {
        return at<Elf32_Shdr>(eh().e_shoff + i * sizeof(Elf32_Shdr));
    }
    unsigned count() const { return eh().e_shnum; }
    std::string str(unsigned table, std::uint32_t off) const {
        return reinterpret_cast<const char *>(b.data() + sh(table).sh_offset + off);
    }
    std::string name(unsigned i) const { return str(eh().e_shstrndx, sh(i).sh_name); }
    unsigned find(const std::string &n) const {
        for (unsigned i = 0; i < count(); ++i)
            if (name(i) == n) return i;
        ADD_FAILURE() << "no section " << n;
        return 0;
    }
    Elf32_Sym sym(unsigned symtab, unsigned i) const {
        return at<Elf32_Sym>(sh(symtab).sh_offset + i * sizeof(Elf32_Sym));
    }
};

InsmodOptions options() {
    InsmodOptions o;
    o.kernel_version = sim::Kernel::kVersion;
    return o;
}

class ShippedObject : public testing::Test {
  protected:
    void SetUp() override {
        auto r = sim::insmod_link(object_, kernel_, options());
        ASSERT_TRUE(r.module.has_value()) << testing::PrintToString(r.errors);
        m_ = *r.module;
    }
    std::uint32_t symbol_address(const Elf &elf, unsigned symtab, unsigned index) const {
        const Elf32_Sym s = elf.sym(symtab, index);
        if (s.st_shndx == SHN_UNDEF) {
            const std::string n = elf.str(elf.sh(symtab).sh_link, s.st_name);
            if (n == "__this_module") return m_.this_module;
            return kernel_.at(n);
        }
        const sim::LinkedSection *sec = m_.section_of(s.st_shndx);
        EXPECT_NE(sec, nullptr) << "symbol " << index << " in an unloaded section";
        return sec ? sec->address + s.st_value : 0;
    }

    std::vector<std::uint8_t> object_ = shipped_object();
    KernelSymbolTable kernel_ = listed_exports();
    LinkedModule m_;
};

TEST_F(ShippedObject, LaysOutSectionsAsInsmodDoes) {
    ASSERT_FALSE(m_.sections.empty());
    EXPECT_EQ(m_.sections.front().name, ".this");
    EXPECT_EQ(m_.this_module, m_.base);
    // Code, then read-only data, then data, then bss; each aligned, none
    // overlapping, all inside the image.
    auto rank = [](const sim::LinkedSection &s) {
        if (s.name == ".this") return 0;
        if (s.flags & SHF_EXECINSTR) return 1;
        if (!(s.flags & SHF_WRITE)) return 2;
        return s.nobits ? 4 : 3;
    };
    Elf elf{object_};
    std::uint32_t end = m_.base;
    int last = 0;
    for (auto &s : m_.sections) {
        EXPECT_GE(rank(s), last) << s.name;
        last = rank(s);
        EXPECT_GE(s.address, end) << s.name << " overlaps the section before it";
        if (s.elf_index != 0) {
            const std::uint32_t align =
                std::max<std::uint32_t>(elf.sh(s.elf_index).sh_addralign, 1);
            EXPECT_EQ((s.address - m_.base) % align, 0u) << s.name;
        }
        end = s.address + s.size;
    }
    EXPECT_EQ(end - m_.base, m_.image.size());
    const sim::LinkedSection *bss = m_.section(".bss");
    ASSERT_NE(bss, nullptr);
    for (std::uint32_t a = bss->address; a < bss->address + bss->size; a += 4)
        ASSERT_EQ(m_.word(a), 0u) << "bss not zero at " << a;
    const sim::LinkedSection *text = m_.section(".text");
    ASSERT_NE(text, nullptr);
    for (std::uint32_t entry : {m_.init_module, m_.cleanup_module}) {
        EXPECT_GE(entry, text->address);
        EXPECT_LT(entry, text->address + text->size);
    }
    // The kernel's struct module as insmod hands it over.
    EXPECT_EQ(m_.word(m_.this_module), sim::KernelModuleStruct::kSize);
    EXPECT_EQ(m_.word(m_.this_module + sim::KernelModuleStruct::kInit), m_.init_module);
    EXPECT_EQ(m_.word(m_.this_module + sim::KernelModuleStruct::kCleanup), m_.cleanup_module);
    const std::uint32_t name = m_.word(m_.this_module + sim::KernelModuleStruct::kName);
    ASSERT_GE(name, m_.base);
    EXPECT_STREQ(reinterpret_cast<const char *>(m_.image.data() + (name - m_.base)), "tz2_keypad");
}

// Each relocation entry of the object, recomputed from the original bytes:
// an ABS32 word holds its symbol's address plus the addend; a PC24 branch
// lands on its symbol's address plus the addend plus 8 (the pipeline's PC)
// when the symbol is within its reach, else on the symbol's PLT entry (one
// per symbol), which loads the symbol's address into pc.
TEST_F(ShippedObject, AppliesEveryRelocation) {
    Elf elf{object_};
    const sim::LinkedSection *plt = m_.section(".plt");
    ASSERT_NE(plt, nullptr);
    std::map<unsigned, int> seen;
    std::map<std::uint32_t, std::uint32_t> entry_of;  // branch target symbol -> its PLT entry
    std::set<unsigned> branch_symbols;
    int far = 0;
    for (unsigned r = 0; r < elf.count(); ++r) {
        const Elf32_Shdr rs = elf.sh(r);
        if (rs.sh_type != SHT_REL) continue;
        const Elf32_Shdr target = elf.sh(rs.sh_info);
        if (!(target.sh_flags & SHF_ALLOC) || elf.name(rs.sh_info) == ".modinfo") continue;
        const sim::LinkedSection *placed = m_.section_of(rs.sh_info);
        ASSERT_NE(placed, nullptr) << elf.name(rs.sh_info);
        for (std::uint32_t e = 0; e < rs.sh_size; e += sizeof(Elf32_Rel)) {
            const Elf32_Rel rel = elf.at<Elf32_Rel>(rs.sh_offset + e);
            const unsigned type = ELF32_R_TYPE(rel.r_info);
            const std::uint32_t where = placed->address + rel.r_offset;
            const std::uint32_t original = elf.at<std::uint32_t>(target.sh_offset + rel.r_offset);
            const std::uint32_t s = symbol_address(elf, rs.sh_link, ELF32_R_SYM(rel.r_info));
            const std::uint32_t now = m_.word(where);
            const std::string at = elf.name(rs.sh_info) + "+" + std::to_string(rel.r_offset);
            ++seen[type];
            if (type == R_ARM_ABS32) {
                EXPECT_EQ(now, s + original) << at;
            } else if (type == R_ARM_PC24 || type == R_ARM_PLT32) {
                branch_symbols.insert(ELF32_R_SYM(rel.r_info));
                const std::int32_t addend = static_cast<std::int32_t>(original << 8) >> 6;
                const std::int32_t offset = static_cast<std::int32_t>(now << 8) >> 6;
                EXPECT_EQ(now & 0xFF000000u, original & 0xFF000000u)
                    << "condition or opcode changed";
                const std::int64_t distance = std::int64_t{s} - where;
                const std::uint32_t lands = where + 8 + offset;
                if (distance >= -(1 << 25) && distance < (1 << 25)) {
                    EXPECT_EQ(lands, s + addend + 8) << at;
                    continue;
                }
                ++far;
                const std::uint32_t entry = lands - addend - 8;
                ASSERT_GE(entry, plt->address) << at << " does not land in the PLT";
                ASSERT_LT(entry, plt->address + plt->size) << at << " does not land in the PLT";
                EXPECT_EQ((entry - plt->address) % sim::ArmPltEntry::kSize, 0u) << at;
                EXPECT_EQ(m_.word(entry), sim::ArmPltEntry::kLoadPc) << at;
                EXPECT_EQ(m_.word(entry + 4), s) << at;
                const auto [it, made] = entry_of.emplace(s, entry);
                EXPECT_EQ(it->second, entry) << "two PLT entries for one symbol, " << at;
            } else {
                ADD_FAILURE() << "relocation type " << type << " in the shipped object";
            }
        }
    }
    EXPECT_GT(seen[R_ARM_ABS32], 0);
    EXPECT_GT(far, 0) << "no call of the kernel went through the PLT";
    // An entry for every symbol a branch names, near or far, as modutils makes them.
    EXPECT_EQ(plt->size, branch_symbols.size() * sim::ArmPltEntry::kSize);
    std::set<std::uint32_t> entries;
    for (auto &[sym, entry] : entry_of) entries.insert(entry);
    EXPECT_EQ(entries.size(), entry_of.size()) << "two symbols share a PLT entry";
}

// The module lies in the vmalloc area, out of a branch's reach of every
// kernel export; .modinfo stays in the file.
TEST_F(ShippedObject, LiesOutOfBranchReachOfTheKernelAndLeavesModinfoOut) {
    EXPECT_EQ(m_.base, sim::kArmVmallocStart);
    for (auto &[name, address] : kernel_)
        EXPECT_GE(std::int64_t{m_.base} - address, std::int64_t{1} << 25) << name;
    EXPECT_EQ(m_.section(".modinfo"), nullptr);
    const std::string image(m_.image.begin(), m_.image.end());
    EXPECT_EQ(image.find("kernel_version="), std::string::npos);
    EXPECT_FALSE(m_.tags.empty());
}

// The file operations' owner is the kernel's struct module, so that an open
// file holds the module the kernel counts (not a copy inside the module).
TEST_F(ShippedObject, FileOperationsOwnerIsTheKernelsModule) {
    ASSERT_TRUE(m_.globals.count("tzkey_fops"));
    EXPECT_EQ(m_.word(m_.globals.at("tzkey_fops")), m_.this_module);
}

TEST_F(ShippedObject, ReadsTheTags) {
    // Packed key=value strings, nothing between them (insmod reads them as
    // consecutive strings).
    Elf elf{object_};
    const Elf32_Shdr info = elf.sh(elf.find(".modinfo"));
    const std::string raw(reinterpret_cast<const char *>(object_.data() + info.sh_offset),
                          info.sh_size);
    ASSERT_FALSE(raw.empty());
    ASSERT_EQ(raw.back(), '\0');
    std::size_t strings = 0;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        const std::string tag = raw.substr(start, end - start);
        EXPECT_NE(tag.find('='), std::string::npos)
            << "not a tag at " << start << ": '" << tag << "'";
        ++strings;
        start = end + 1;
    }
    EXPECT_EQ(strings, m_.tags.size());
    EXPECT_EQ(m_.tags.size(), 5u);
    EXPECT_THAT(m_.tags, testing::Contains(std::pair<std::string, std::string>(
                             "kernel_version", "2.4.18-rmk7-pxa1")));
    EXPECT_THAT(m_.tags, testing::Contains(std::pair<std::string, std::string>(
                             "description", "Keypad/IO/Wiegand driver for Tarvolinex")));
}

// Broken objects and kernels, each refused with insmod's message.
struct Broken {
    const char *what;
    std::function<void(std::vector<std::uint8_t> &, KernelSymbolTable &)> spoil;
    const char *message;
};

void patch_string(std::vector<std::uint8_t> &b, const std::string &from, const std::string &to) {
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(it, b.end()) << from;
    std::copy(to.begin(), to.end(), it);
}

void first_relocation_type(std::vector<std::uint8_t> &b, unsigned type) {
    Elf elf{b};
    const Elf32_Shdr rs = elf.sh(elf.find(".rel.text"));
    Elf32_Rel rel = elf.at<Elf32_Rel>(rs.sh_offset);
    rel.r_info = ELF32_R_INFO(ELF32_R_SYM(rel.r_info), type);
    std::memcpy(b.data() + rs.sh_offset, &rel, sizeof rel);
}

// Changes section i's header in place.
void edit_section(std::vector<std::uint8_t> &b, unsigned i,
                  const std::function<void(Elf32_Shdr &)> &edit) {
    const Elf elf{b};
    Elf32_Shdr s = elf.sh(i);
    edit(s);
    std::memcpy(b.data() + elf.eh().e_shoff + i * sizeof s, &s, sizeof s);
}

void edit_section(std::vector<std::uint8_t> &b, const std::string &name,
                  const std::function<void(Elf32_Shdr &)> &edit) {
    edit_section(b, Elf{b}.find(name), edit);
}

class BrokenObject : public testing::TestWithParam<Broken> {};

TEST_P(BrokenObject, IsRefused) {
    std::vector<std::uint8_t> object = shipped_object();
    KernelSymbolTable kernel = listed_exports();
    GetParam().spoil(object, kernel);
    const auto r = sim::insmod_link(object, kernel, options());
    EXPECT_FALSE(r.module.has_value());
    ASSERT_FALSE(r.errors.empty());
    EXPECT_THAT(r.errors.front(), HasSubstr("tz2_keypad: "));
    EXPECT_THAT(testing::PrintToString(r.errors), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Insmod, BrokenObject,
    testing::Values(
        Broken{"UnknownSymbol", [](auto &, auto &k) { k.erase(kernel_name(k, "udelay")); },
               "unresolved symbol udelay"},
        Broken{"UnknownRelocation", [](auto &b, auto &) { first_relocation_type(b, R_ARM_CALL); },
               "Unhandled relocation of type 28 for "},
        // Compared only where a side has no symbol versions (VersionCheck below).
        Broken{"OtherKernelVersion",
               [](auto &b, auto &k) {
                   patch_string(b, "kernel_version=2.4.18-rmk7-pxa1",
                                "kernel_version=2.4.19-rmk7-pxa1");
                   k.erase("Using_Versions");
               },
               "kernel-module version mismatch"},
        Broken{"NoKernelVersion",
               [](auto &b, auto &) { patch_string(b, "kernel_version=", "kernel_versi0n="); },
               "couldn't find the kernel version the module was compiled for"},
        Broken{"UnreadableKernelVersion",
               [](auto &b, auto &) { patch_string(b, "=2.4.18-rmk7", "=2.4.x8-rmk7"); },
               "couldn't find the kernel version the module was compiled for"},
        Broken{"TruncatedHeader", [](auto &b, auto &) { b.resize(40); }, "truncated"},
        Broken{"TruncatedSections", [](auto &b, auto &) { b.resize(b.size() / 2); }, "truncated"},
        Broken{"NotElf", [](auto &b, auto &) { b[1] = 'X'; }, "not an ELF file"},
        Broken{"OtherMachine",
               [](auto &b, auto &) {
                   const std::uint16_t machine = EM_386;
                   std::memcpy(b.data() + offsetof(Elf32_Ehdr, e_machine), &machine, 2);
               },
               "not for this architecture"},
        // Section headers that would have insmod read or write outside the
        // file or allocate without bound.
        Broken{"NameTableWithoutData",
               [](auto &b, auto &) {
                   edit_section(b, Elf{b}.eh().e_shstrndx, [](Elf32_Shdr &s) {
                       s.sh_type = SHT_NULL;
                       s.sh_offset = 0xFFFFFF00u;
                   });
               },
               "no section name table"},
        Broken{"AllocatedNullSection",
               [](auto &b, auto &) {
                   edit_section(b, ".data", [](Elf32_Shdr &s) {
                       s.sh_type = SHT_NULL;
                       s.sh_offset = 0xFFFFFF00u;
                   });
               },
               "allocated but of type NULL"},
        Broken{"HugeAlignment",
               [](auto &b, auto &) {
                   edit_section(b, ".text", [](Elf32_Shdr &s) { s.sh_addralign = 0x80000000u; });
               },
               "too large for the kernel's module area"},
        Broken{"SizesPastTheModuleArea",
               [](auto &b, auto &) {
                   edit_section(b, ".bss", [](Elf32_Shdr &s) { s.sh_size = 0xFFFFFFF0u; });
               },
               "too large for the kernel's module area"}),
    [](const testing::TestParamInfo<Broken> &info) { return std::string(info.param.what); });

// insmod compares kernel_version only when the module or the kernel has no
// symbol versions (the module's using_checksums tag, the kernel's export
// Using_Versions); -f turns a mismatch into a warning.
struct VersionCase {
    const char *what;
    bool module_versions;
    int using_versions;  // the kernel's export Using_Versions: its value, -1 for none
    bool force;
    bool loads;
    const char *message;  // the error, or the warning when it loads; "" for none
};

class VersionCheck : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, OfAnotherKernelsObject) {
    const VersionCase &c = GetParam();
    std::vector<std::uint8_t> object = shipped_object();
    patch_string(object, "kernel_version=2.4.18-rmk7-pxa1", "kernel_version=2.4.19-rmk7-pxa1");
    if (!c.module_versions) patch_string(object, "using_checksums=1", "using_checksums=0");
    KernelSymbolTable kernel = listed_exports();
    kernel.erase("Using_Versions");
    if (c.using_versions >= 0) kernel["Using_Versions"] = static_cast<std::uint32_t>(c.using_versions);
    InsmodOptions o = options();
    o.force = c.force;
    const auto r = sim::insmod_link(object, kernel, o);
    EXPECT_EQ(r.module.has_value(), c.loads) << testing::PrintToString(r.errors);
    const std::vector<std::string> &said = c.loads ? r.warnings : r.errors;
    if (*c.message == 0)
        EXPECT_THAT(said, testing::IsEmpty());
    else
        EXPECT_THAT(said, testing::ElementsAre(c.message));
}

constexpr const char *kMismatch =
    "kernel-module version mismatch\n"
    "\ttz2_keypad was compiled for kernel version 2.4.19-rmk7-pxa1\n"
    "\twhile this kernel is version 2.4.18-rmk7-pxa1";
const std::string kRefused = std::string("tz2_keypad: ") + kMismatch + ".";
const std::string kWarned = std::string("tz2_keypad: Warning: ") + kMismatch;

INSTANTIATE_TEST_SUITE_P(
    Insmod, VersionCheck,
    testing::Values(
        VersionCase{"UnversionedKernel", true, -1, false, false, kRefused.c_str()},
        VersionCase{"KernelsFlagZero", true, 0, false, false, kRefused.c_str()},
        VersionCase{"UnversionedKernelForced", true, -1, true, true, kWarned.c_str()},
        VersionCase{"UnversionedModule", false, 1, false, false, kRefused.c_str()},
        VersionCase{"BothVersioned", true, 1, false, true, ""}),
    [](const testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.what); });

}  // namespace
