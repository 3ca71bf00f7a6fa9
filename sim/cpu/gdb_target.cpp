#include "cpu/gdb_target.h"

#include <cstdio>
#include <cstring>

namespace sim {

std::string arm_target_xml() {
    std::string regs;
    for (int i = 0; i <= 12; ++i)
        regs += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" type=\"uint32\"/>";
    regs +=
        "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
        "<reg name=\"lr\" bitsize=\"32\"/>"
        "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
        "<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>";
    return "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
           "<target><architecture>arm</architecture><osabi>none</osabi>"
           "<feature name=\"org.gnu.gdb.arm.core\">" +
           regs + "</feature></target>";
}

namespace {
template <class T>
bool get(const std::vector<std::uint8_t> &b, std::size_t at, T &v) {
    if (at + sizeof(T) > b.size()) return false;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return true;
}
std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}
}  // namespace

std::vector<std::uint32_t> allocated_section_addresses(const std::vector<std::uint8_t> &object,
                                                       const LinkedModule &linked) {
    constexpr std::uint32_t kShfAlloc = 2;
    std::vector<std::uint32_t> out;
    if (object.size() < 52 || std::memcmp(object.data(), "\x7f" "ELF\x01", 5) != 0) return out;
    std::uint32_t shoff = 0;
    std::uint16_t shentsize = 0, shnum = 0;
    if (!get(object, 32, shoff) || !get(object, 46, shentsize) || !get(object, 48, shnum) ||
        shentsize < 40)
        return out;
    for (unsigned i = 1; i < shnum; ++i) {
        std::uint32_t flags = 0;
        if (!get(object, shoff + std::size_t{i} * shentsize + 8, flags)) return {};
        if ((flags & kShfAlloc) == 0) continue;
        const LinkedSection *s = linked.section_of(i);
        out.push_back(s != nullptr ? s->address : 0);
    }
    return out;
}

std::string library_xml(const std::string &path, const std::vector<std::uint32_t> &addresses) {
    std::string xml = "<library name=\"" + xml_escape(path) + "\">";
    for (std::uint32_t a : addresses) {
        char b[48];
        std::snprintf(b, sizeof b, "<section address=\"0x%x\"/>", a);
        xml += b;
    }
    return xml + "</library>";
}

namespace {
template <class T>
void put(std::vector<std::uint8_t> &b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof(T));
}
}  // namespace

std::vector<std::uint8_t> kernel_symbols_elf(const std::map<std::string, std::uint32_t> &exports,
                                             std::uint32_t stubs, std::uint32_t stubs_size,
                                             std::uint32_t data, std::uint32_t data_size) {
    // Sections: null, .text (the stubs: mov pc, lr), .bss (data exports),
    // .symtab, .strtab, .shstrtab.
    const std::string shstr = std::string("\0.text\0.bss\0.symtab\0.strtab\0.shstrtab\0", 38);
    std::string strtab(1, '\0');
    std::vector<std::uint8_t> syms(16, 0);  // the null symbol
    for (const auto &[name, addr] : exports) {
        const bool code = addr - stubs < stubs_size;
        const bool object = addr - data < data_size;
        if (!code && !object) continue;
        std::vector<std::uint8_t> s(16, 0);
        put<std::uint32_t>(s, 0, static_cast<std::uint32_t>(strtab.size()));
        put<std::uint32_t>(s, 4, addr - (code ? stubs : data));
        put<std::uint32_t>(s, 8, 4);
        s[12] = static_cast<std::uint8_t>(1 << 4 | (code ? 2 : 1));  // GLOBAL, FUNC or OBJECT
        put<std::uint16_t>(s, 14, code ? 1 : 2);
        syms.insert(syms.end(), s.begin(), s.end());
        strtab += name;
        strtab.push_back('\0');
    }
    std::vector<std::uint8_t> text(stubs_size);
    for (std::uint32_t i = 0; i + 4 <= stubs_size; i += 4) put<std::uint32_t>(text, i, 0xE1A0F00Eu);

    std::vector<std::uint8_t> out(52, 0);
    auto append = [&](const void *p, std::size_t n) {
        while (out.size() % 4 != 0) out.push_back(0);
        const std::size_t at = out.size();
        out.insert(out.end(), static_cast<const std::uint8_t *>(p),
                   static_cast<const std::uint8_t *>(p) + n);
        return static_cast<std::uint32_t>(at);
    };
    const std::uint32_t text_at = append(text.data(), text.size());
    const std::uint32_t sym_at = append(syms.data(), syms.size());
    const std::uint32_t str_at = append(strtab.data(), strtab.size());
    const std::uint32_t shstr_at = append(shstr.data(), shstr.size());
    while (out.size() % 4 != 0) out.push_back(0);
    const auto shoff = static_cast<std::uint32_t>(out.size());
    struct Sh {
        std::uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
    };
    const Sh sh[6] = {
        {},
        {1, 1, 6, 0, text_at, stubs_size, 0, 0, 4, 0},                   // .text: ALLOC|EXEC
        {7, 8, 3, 0, 0, data_size, 0, 0, 4, 0},                           // .bss: ALLOC|WRITE
        {12, 2, 0, 0, sym_at, static_cast<std::uint32_t>(syms.size()), 4, 1, 4, 16},
        {20, 3, 0, 0, str_at, static_cast<std::uint32_t>(strtab.size()), 0, 0, 1, 0},
        {28, 3, 0, 0, shstr_at, static_cast<std::uint32_t>(shstr.size()), 0, 0, 1, 0},
    };
    out.resize(shoff + sizeof sh);
    std::memcpy(out.data() + shoff, sh, sizeof sh);
    const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    std::memcpy(out.data(), ident, 16);
    put<std::uint16_t>(out, 16, 1);   // ET_REL
    put<std::uint16_t>(out, 18, 40);  // EM_ARM
    put<std::uint32_t>(out, 20, 1);
    put<std::uint32_t>(out, 32, shoff);
    put<std::uint32_t>(out, 36, 0x05000000);  // EABI 5 (no relocations here, so any)
    put<std::uint16_t>(out, 40, 52);
    put<std::uint16_t>(out, 46, 40);
    put<std::uint16_t>(out, 48, 6);
    put<std::uint16_t>(out, 50, 5);
    return out;
}

}  // namespace sim
