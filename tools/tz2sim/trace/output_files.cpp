#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace tz2sim {

namespace {

// A file name's part made of characters every file system takes.
std::string plain(const std::string &s) {
    std::string o;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        o.push_back(ok ? c : '_');
    }
    return o;
}

// The parts of a scenario's path that can name it: no ".", "..", or empty
// parts, the last without its extension.
std::vector<std::string> name_parts(const std::string &file) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= file.size()) {
        const std::size_t to = std::min(file.find('/', from), file.size());
        const std::string p = file.substr(from, to - from);
        if (!p.empty() && p != "." && p != "..") parts.push_back(plain(p));
        from = to + 1;
    }
    if (parts.empty()) parts.push_back("scenario");
    std::string &last = parts.back();
    if (const auto dot = last.find_last_of('.'); dot != std::string::npos && dot > 0)
        last.erase(dot);
    return parts;
}

// Where the file name's extension starts (its dot), or npos.
std::size_t extension_at(const std::string &path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return dot == std::string::npos || dot <= base ? std::string::npos : dot;
}

std::string with_suffix(const std::string &path, const std::string &suffix) {
    const std::size_t dot = extension_at(path);
    if (dot == std::string::npos) return path + "-" + suffix;
    return path.substr(0, dot) + "-" + suffix + path.substr(dot);
}

}  // namespace

std::string with_extension(const std::string &path, const std::string &extension) {
    const std::size_t dot = extension_at(path);
    std::string p = dot == std::string::npos ? path : path.substr(0, dot);
    p += extension;
    // Never the file itself ("t.gtkw" for a dump named so gets "t.gtkw.gtkw").
    return p == path ? path + extension : p;
}

std::vector<std::string> per_file_paths(const std::string &path,
                                        const std::vector<std::string> &files) {
    if (files.size() <= 1) return std::vector<std::string>(files.size(), path);
    std::vector<std::vector<std::string>> parts;
    std::size_t longest = 0;
    for (const auto &f : files) {
        parts.push_back(name_parts(f));
        longest = std::max(longest, parts.back().size());
    }
    // The fewest last parts of the paths that tell every file apart.
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= longest; ++k) {
        names.clear();
        for (const auto &p : parts) {
            std::string n;
            for (std::size_t i = p.size() - std::min(k, p.size()); i < p.size(); ++i)
                n += (n.empty() ? "" : "-") + p[i];
            names.push_back(n);
        }
        if (std::set<std::string>(names.begin(), names.end()).size() == names.size()) break;
    }
    // The same file given twice, or names that meet all the same: a number.
    std::set<std::string> taken;
    std::vector<std::string> out;
    for (const std::string &n : names) {
        std::string u = n;
        for (int i = 2; taken.count(u) != 0; ++i) u = n + "-" + std::to_string(i);
        taken.insert(u);
        out.push_back(with_suffix(path, u));
    }
    return out;
}

std::string cannot_write(const std::string &path) {
    if (path.empty()) return "no file name";
    // Created and removed again when it did not exist; opened without
    // truncating when it did.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return "";
    }
    if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "";
    }
    return std::strerror(errno);
}

namespace {

const char *kind_name(OutputKind k) {
    switch (k) {
        case OutputKind::JUnit:
            return "a JUnit report";
        case OutputKind::Vcd:
            return "a Value Change Dump";
        case OutputKind::GtkwaveSave:
            return "a GTKWave save file";
        case OutputKind::Svg:
            return "an SVG picture";
        case OutputKind::CoverageSummary:
            return "a coverage summary";
        case OutputKind::Lcov:
            return "an LCOV tracefile";
    }
    return "?";
}

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Whether a file's first bytes are those of a file of that kind, as this
// program or another tool writes it.
bool of_kind(const std::string &head, OutputKind k) {
    std::size_t b = 0;  // a byte-order mark or blank lines before the first word
    if (starts(head, "\xEF\xBB\xBF")) b = 3;
    while (b < head.size() && std::isspace(static_cast<unsigned char>(head[b]))) ++b;
    const std::string h = head.substr(b);
    switch (k) {
        case OutputKind::JUnit:
            return starts(h, "<?xml") && (h.find("<testsuites") != std::string::npos ||
                                          h.find("<testsuite") != std::string::npos);
        case OutputKind::Vcd:
            for (const char *w : {"$date", "$version", "$timescale", "$comment", "$scope"})
                if (starts(h, w)) return true;
            return false;
        case OutputKind::GtkwaveSave:
            return starts(h, "[*]") || starts(h, "[dumpfile]");
        case OutputKind::Svg:
            return starts(h, "<svg") || (starts(h, "<?xml") && h.find("<svg") != std::string::npos);
        case OutputKind::CoverageSummary:
            return starts(h, "behaviour coverage");
        case OutputKind::Lcov:
            return starts(h, "TN:") || starts(h, "SF:");
    }
    return false;
}

}  // namespace

std::string would_overwrite(const std::string &path, OutputKind kind,
                            const std::vector<std::string> &inputs) {
    struct stat out {};
    if (::stat(path.c_str(), &out) != 0) return "";  // a new file
    for (const std::string &in : inputs) {
        struct stat st {};
        if (::stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
            return "it is " + (in == path ? std::string("an input of the run")
                                          : "the run's input " + in);
    }
    if (!S_ISREG(out.st_mode) || out.st_size == 0) return "";
    std::ifstream f(path, std::ios::binary);
    std::string head(512, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(f.gcount()));
    if (f.bad() || of_kind(head, kind)) return "";
    return std::string("it exists and is not ") + kind_name(kind) +
           " (remove it first to write one there)";
}

}  // namespace tz2sim
