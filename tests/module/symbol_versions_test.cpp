// Symbol versions: the shipped object's kernel imports are named as the
// kernel's symbol table names them, and our insmod matches names as modutils
// does (the module's flag from its using_checksums tag, the kernel's from
// Using_Versions; equal flags exact names, different flags names without the
// version suffix).
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/insmod.h"
#include "kernel/kernel.h"

namespace {

using sim::KernelSymbolTable;
using testing::HasSubstr;

std::vector<std::uint8_t> shipped_object() {
    auto bytes = sim::read_file_bytes(TZ2_ARM_MODULE_OBJECT);
    EXPECT_TRUE(bytes.has_value()) << TZ2_ARM_MODULE_OBJECT;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

KernelSymbolTable terminal_kernel() { return sim::read_kernel_symbols(TZ2_KERNEL_SYMBOLS_FILE); }

// The object's symbol string table: where it lies in the file.
struct Strtab {
    std::size_t offset = 0, size = 0;
};
Strtab symbol_strings(const std::vector<std::uint8_t> &b) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, b.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf32_Shdr str;
        std::memcpy(&str, b.data() + eh.e_shoff + sh.sh_link * sizeof str, sizeof str);
        return {str.sh_offset, str.sh_size};
    }
    ADD_FAILURE() << "no symbol table";
    return {};
}

// The undefined symbols' names.
std::vector<std::string> imports(const std::vector<std::uint8_t> &b) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    const Strtab strings = symbol_strings(b);
    std::vector<std::string> names;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, b.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB) continue;
        for (std::size_t e = sizeof(Elf32_Sym); e < sh.sh_size; e += sizeof(Elf32_Sym)) {
            Elf32_Sym s;
            std::memcpy(&s, b.data() + sh.sh_offset + e, sizeof s);
            if (s.st_shndx == SHN_UNDEF && s.st_name != 0)
                names.emplace_back(reinterpret_cast<const char *>(b.data() + strings.offset +
                                                                  s.st_name));
        }
    }
    return names;
}

void set_tag(std::vector<std::uint8_t> &b, const std::string &from, const std::string &to) {
    const auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(it, b.end()) << from;
    std::copy(to.begin(), to.end(), it);
}

// Every versioned name in the symbol strings cut before its "_R": the
// object as built for a kernel without versions.
void strip_versions(std::vector<std::uint8_t> &b) {
    const Strtab s = symbol_strings(b);
    const char *p = reinterpret_cast<const char *>(b.data() + s.offset);
    for (std::size_t at = 0; at < s.size; at += std::strlen(p + at) + 1) {
        const std::string_view name(p + at);
        const std::string_view plain = sim::without_version(name);
        if (plain.size() != name.size()) b[s.offset + at + plain.size()] = 0;
    }
}

// The kernel's versioned name of an export, and the same with its version's
// first digit changed.
std::string kernel_name(const KernelSymbolTable &k, const std::string &plain) {
    for (auto &[name, address] : k)
        if (sim::without_version(name) == plain) return name;
    ADD_FAILURE() << "no " << plain;
    return plain;
}
std::string wrong_version(const KernelSymbolTable &k, const std::string &plain) {
    std::string name = kernel_name(k, plain);
    char &digit = name[plain.size() + 2];
    digit = digit == '0' ? '1' : '0';
    return name;
}

sim::InsmodResult link(const std::vector<std::uint8_t> &object, const KernelSymbolTable &k) {
    sim::InsmodOptions o;
    o.kernel_version = sim::Kernel::kVersion;
    return sim::insmod_link(object, k, o);
}

// The relocated code and data of a linked image: what every kernel address
// the module uses went into.
std::vector<std::uint8_t> code_and_data(const sim::LinkedModule &m) {
    std::vector<std::uint8_t> out;
    for (const char *name : {".text", ".data"}) {
        const sim::LinkedSection *s = m.section(name);
        EXPECT_NE(s, nullptr) << name;
        if (s == nullptr) continue;
        const auto *begin = m.image.data() + (s->address - m.base);
        out.insert(out.end(), begin, begin + s->size);
    }
    return out;
}

TEST(SymbolVersions, TheObjectNamesEachImportAsTheKernelExportsIt) {
    const KernelSymbolTable kernel = terminal_kernel();
    ASSERT_NE(sim::kernel_uses_versions(kernel), 0) << "the terminal's kernel has MODVERSIONS";
    const std::vector<std::string> names = imports(shipped_object());
    ASSERT_FALSE(names.empty());
    for (const std::string &n : names)
        if (n != "__this_module") {
            EXPECT_TRUE(kernel.count(n)) << n << " is not the kernel's name";
        }
    // Versioned exports under their versions, EXPORT_SYMBOL_NOVERS ones plain.
    EXPECT_THAT(names, testing::Contains(kernel_name(kernel, "printk")));
    EXPECT_NE(kernel_name(kernel, "printk"), "printk");
    EXPECT_THAT(names, testing::Contains("strncpy"));
    EXPECT_THAT(names, testing::Contains("__memzero"));
}

struct Case {
    const char *what;
    std::function<void(std::vector<std::uint8_t> &, KernelSymbolTable &)> spoil;
    // The message insmod refuses it with; empty: it loads, with the same
    // addresses as the object as built on the kernel as it is.
    std::function<std::string(const KernelSymbolTable &)> refusal;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Matching : public testing::TestWithParam<Case> {};

TEST_P(Matching, FollowsModutils) {
    const KernelSymbolTable as_built = terminal_kernel();
    const auto reference = link(shipped_object(), as_built);
    ASSERT_TRUE(reference.module.has_value()) << testing::PrintToString(reference.errors);

    std::vector<std::uint8_t> object = shipped_object();
    KernelSymbolTable kernel = as_built;
    GetParam().spoil(object, kernel);
    const auto r = link(object, kernel);
    const std::string refusal = GetParam().refusal ? GetParam().refusal(as_built) : "";
    if (refusal.empty()) {
        ASSERT_TRUE(r.module.has_value()) << testing::PrintToString(r.errors);
        EXPECT_EQ(code_and_data(*r.module), code_and_data(*reference.module));
    } else {
        EXPECT_FALSE(r.module.has_value());
        EXPECT_THAT(r.errors, testing::Contains("tz2_keypad: " + refusal));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Insmod, Matching,
    testing::Values(
        Case{"VersionedObjectOnTheVersionedKernel", [](auto &, auto &) {}, {}},
        Case{"OneWrongVersion",
             [](auto &b, auto &k) {
                 set_tag(b, kernel_name(k, "printk"), wrong_version(k, "printk"));
             },
             [](const KernelSymbolTable &k) {
                 return "unresolved symbol " + wrong_version(k, "printk");
             }},
        Case{"PlainNamesTaggedWithoutChecksums",
             [](auto &b, auto &) {
                 set_tag(b, "using_checksums=1", "using_checksums=0");
                 strip_versions(b);
             },
             {}},
        // Tagged as versioned, the names are compared exactly: today's object
        // before it was built for the table.
        Case{"PlainNamesTaggedWithChecksums", [](auto &b, auto &) { strip_versions(b); },
             [](const KernelSymbolTable &) { return std::string("unresolved symbol printk"); }},
        Case{"VersionedObjectOnAKernelWithoutVersions",
             [](auto &, auto &k) {
                 KernelSymbolTable plain;
                 for (auto &[name, address] : k)
                     if (name != "Using_Versions")
                         plain.emplace(sim::without_version(name), address);
                 k = plain;
             },
             {}}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.what); });

TEST(SymbolVersions, AKsymsFileIsReadAsTheKernelListsIt) {
    std::istringstream text(
        "00000001 Using_Versions\n"
        "c0123450 printk_R1b7d4074\n"
        "c4850000 keypad_export_R00000001\t[other_module]\n"
        "not a line\n"
        "c0123460 __memzero\n");
    const KernelSymbolTable k = sim::parse_kernel_symbols(text);
    EXPECT_EQ(k, (KernelSymbolTable{{"Using_Versions", 1},
                                    {"printk_R1b7d4074", 0xc0123450},
                                    {"keypad_export_R00000001", 0xc4850000},
                                    {"__memzero", 0xc0123460}}));
    EXPECT_EQ(sim::kernel_uses_versions(k), 1);
    EXPECT_EQ(sim::without_version("printk_R1b7d4074"), "printk");
    EXPECT_EQ(sim::without_version("__memzero"), "__memzero");
}

}  // namespace
