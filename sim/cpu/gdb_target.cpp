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

std::string library_list_xml(const std::string &path, const LinkedModule &linked) {
    const auto bytes = read_file_bytes(path);
    std::string xml = "<library-list><library name=\"" + xml_escape(path) + "\">";
    if (bytes)
        for (std::uint32_t a : allocated_section_addresses(*bytes, linked)) {
            char b[48];
            std::snprintf(b, sizeof b, "<section address=\"0x%x\"/>", a);
            xml += b;
        }
    return xml + "</library></library-list>";
}

}  // namespace sim
