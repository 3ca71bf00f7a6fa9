// Our insmod: links a relocatable ARM module object into an image at a given
// kernel address the way the insmod of modutils 2.4 does for a 2.4.18 ARM
// kernel, resolving its undefined symbols against a table of kernel exports
// (their symbol versions matched as modutils matches them).
// It only reads and patches bytes (little-endian ARM words), so it runs the
// same on the x86-64 host as on ARM; running the image is someone else's.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/module_loader.h"

namespace sim {

// The kernel's exports as insmod sees them: name and address.
using KernelSymbolTable = std::map<std::string, std::uint32_t>;

// 2.4 ARM allocates module memory with vmalloc, so a module lies in the
// vmalloc area, above the kernel's direct map of RAM: VMALLOC_START is the
// end of that map plus 8 MiB, rounded down to 8 MiB. For the terminal's
// 64 MiB (assumed: the usual fit of an S3C2410 board) the map ends at
// 0xC4000000, and the first vmalloc'd block, the module, starts at
// 0xC4800000: more than a branch's 32 MiB from the kernel's text.
constexpr std::uint32_t kArmVmallocStart = 0xC4800000u;
// VMALLOC_END of 2.4 ARM machines of the kind (PAGE_OFFSET + 256 MiB).
constexpr std::uint32_t kArmVmallocEnd = 0xD0000000u;

// A PLT entry of modutils' ARM back end: `ldr pc, [pc, #-4]` and the
// target's address. A branch whose target is out of its reach goes there.
struct ArmPltEntry {
    static constexpr std::uint32_t kSize = 8;
    static constexpr std::uint32_t kLoadPc = 0xE51FF004u;
};

// Where the kernel's struct module for the object lives: insmod makes it
// (section ".this", first in the image) and resolves __this_module to it.
// 2.4.18's struct module on ARM: 24 words.
struct KernelModuleStruct {
    static constexpr std::uint32_t kSize = 96;
    static constexpr std::uint32_t kSizeOfStruct = 0;
    static constexpr std::uint32_t kName = 8;
    static constexpr std::uint32_t kModuleSize = 12;
    static constexpr std::uint32_t kInit = 44;
    static constexpr std::uint32_t kCleanup = 48;
};

struct LinkedSection {
    std::string name;
    unsigned elf_index = 0;  // 0 for the sections insmod makes (.this, .kstrtab, .plt)
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;  // sh_flags
    bool nobits = false;
};

struct LinkedModule {
    std::uint32_t base = 0;
    std::vector<std::uint8_t> image;      // base .. base + image.size(), bss zero
    std::vector<LinkedSection> sections;  // in the order they were laid out
    std::uint32_t this_module = 0;
    std::uint32_t init_module = 0;
    std::uint32_t cleanup_module = 0;
    ModuleTags tags;
    std::map<std::string, std::uint32_t> globals;  // the object's defined global symbols

    const LinkedSection *section(const std::string &name) const;
    const LinkedSection *section_of(unsigned elf_index) const;
    std::uint32_t word(std::uint32_t address) const;
};

struct InsmodOptions {
    std::string name = "tz2_keypad";  // the module name
    // The object's path as given to insmod, which names the file in its
    // messages (their prefix, the version mismatch); empty: the module name.
    std::string filename;
    std::string kernel_version;       // the running kernel's UTS release
    std::uint32_t base = kArmVmallocStart;  // where the image goes
    // insmod -f: a kernel_version that differs is a warning, not a refusal.
    bool force = false;
    // Starts the writable sections on a page of their own (insmod packs them
    // behind the code): an emulator that drops translated code on every store
    // to a page holding code runs the module's data stores at full speed then.
    bool data_apart_from_code = false;
};

struct InsmodResult {
    std::optional<LinkedModule> module;  // set when the link succeeded
    std::vector<std::string> errors;     // insmod's messages otherwise
    std::vector<std::string> warnings;   // what insmod prints and goes on after
};

InsmodResult insmod_link(const std::vector<std::uint8_t> &object, const KernelSymbolTable &kernel,
                         const InsmodOptions &options);

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string &path);

// A kernel's symbol table as /proc/ksyms lists it: "address name" per line
// (hex address; a MODVERSIONS kernel names each versioned export
// name_R<8 hex digits> and lists Using_Versions); anything after the name
// (a module's "[name]") is ignored, lines that are not "address name" are
// skipped, and a file that cannot be read gives an empty table.
KernelSymbolTable parse_kernel_symbols(std::istream &in);
KernelSymbolTable read_kernel_symbols(const std::string &path);

// A name without its version suffix ("_R" and eight characters), as insmod
// compares names when the module and the kernel differ in using versions.
std::string_view without_version(std::string_view name);

// The kernel's Using_Versions value (what insmod takes as its flag), 0 without.
int kernel_uses_versions(const KernelSymbolTable &kernel);

}  // namespace sim
