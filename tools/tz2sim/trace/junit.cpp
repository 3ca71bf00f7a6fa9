#include "junit.h"

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace tz2sim {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string &s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    // U+FFFE and U+FFFF are not characters XML takes.
    if (n == 3 && c == 0xEF && at(i + 1) == 0xBF && at(i + 2) >= 0xBE) return 0;
    return n;
}

void hex_byte(std::string &o, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    o += buf;
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

std::string at_seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6fs", s);
    return buf;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// "examples/demo.tz2" -> "examples.demo": CI viewers show the part before the
// last dot as the package.
std::string class_name(const std::string &file) {
    std::string f = file;
    while (f.rfind("./", 0) == 0) f.erase(0, 2);
    const auto slash = f.find_last_of('/');
    const auto dot = f.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) f.erase(dot);
    for (char &c : f)
        if (c == '/' || c == '.') c = '.';
    while (!f.empty() && f.front() == '.') f.erase(0, 1);
    return f.empty() ? "scenario" : f;
}

std::string attr(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + xml_text(value, true) + "\"";
}

struct Counts {
    std::size_t tests = 0, failures = 0, errors = 0;
};

Counts count(const CaseResult &c) {
    Counts n;
    if (!c.error.empty()) {
        n.tests = n.errors = 1;
        return n;
    }
    n.tests = c.checks.size();
    for (const auto &k : c.checks) n.failures += !k.passed;
    return n;
}

std::string counts(const Counts &n) {
    return attr("tests", std::to_string(n.tests)) + attr("failures", std::to_string(n.failures)) +
           attr("errors", std::to_string(n.errors));
}

}  // namespace

std::string xml_text(const std::string &s, bool attribute) {
    std::string o;
    o.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            hex_byte(o, c);
            ++i;
            continue;
        }
        if (n > 1) {
            o.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            // Kept as they are in text; an attribute's value would fold them to spaces.
            case '\n': o += attribute ? "&#10;" : "\n"; break;
            case '\t': o += attribute ? "&#9;" : "\t"; break;
            case '\r': o += "&#13;"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    hex_byte(o, c);
                else
                    o.push_back(static_cast<char>(c));
        }
    }
    return o;
}

std::string junit_xml(const std::vector<CaseResult> &files, const std::string &name) {
    Counts all;
    double total = 0;
    for (const auto &c : files) {
        const Counts n = count(c);
        all.tests += n.tests;
        all.failures += n.failures;
        all.errors += n.errors;
        total += c.seconds;
    }
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o += "<testsuites" + attr("name", name) + counts(all) + attr("time", seconds(total)) + ">\n";
    for (const auto &c : files) {
        const std::string cls = class_name(c.file);
        // Runs of one file with several seeds are told apart by the seed.
        const std::string label = c.seed.empty() ? c.file : c.file + " (seed " + c.seed + ")";
        o += "  <testsuite" + attr("name", label) + counts(count(c)) + attr("skipped", "0") +
             attr("time", seconds(c.seconds)) + ">\n";
        if (c.error.empty() && c.properties.empty())
            o += "    <properties><property" + attr("name", "simulated_seconds") +
                 attr("value", seconds(c.simulated)) + "/>" +
                 (c.seed.empty() ? std::string()
                                 : "<property" + attr("name", "seed") + attr("value", c.seed) + "/>") +
                 "</properties>\n";
        if (c.error.empty() && !c.properties.empty()) {
            o += "    <properties>\n      <property" + attr("name", "simulated_seconds") +
                 attr("value", seconds(c.simulated)) + "/>\n";
            if (!c.seed.empty()) o += "      <property" + attr("name", "seed") + attr("value", c.seed) + "/>\n";
            for (const auto &[n, v] : c.properties)
                o += "      <property" + attr("name", n) + attr("value", v) + "/>\n";
            o += "    </properties>\n";
        }
        if (!c.error.empty()) {
            o += "    <testcase" + attr("name", label + ": parse") + attr("classname", cls) +
                 attr("file", c.file) + attr("time", "0") + ">\n";
            o += "      <error" + attr("message", first_line(c.error)) + attr("type", "parse") +
                 ">" + xml_text(c.error, false) + "</error>\n    </testcase>\n";
        }
        for (const auto &k : c.checks) {
            const std::string where =
                (k.line > 0 ? c.file + ":" + std::to_string(k.line) : c.file) +
                (c.seed.empty() ? std::string() : " (seed " + c.seed + ")");
            o += "    <testcase" + attr("name", where + ": " + k.statement) +
                 attr("classname", cls) + attr("file", c.file);
            if (k.line > 0) o += attr("line", std::to_string(k.line));
            o += attr("time", "0");
            if (k.passed) {
                o += "/>\n";
                continue;
            }
            o += ">\n      <failure" + attr("message", k.message + " (at " + at_seconds(k.at) + ")") +
                 attr("type", "failure") + ">" +
                 xml_text(k.detail + "\n    at:       " + at_seconds(k.at) + "\n", false) +
                 "</failure>\n    </testcase>\n";
        }
        if (!c.output.empty())
            o += "    <system-out>" + xml_text(c.output, false) + "</system-out>\n";
        o += "  </testsuite>\n";
    }
    o += "</testsuites>\n";
    return o;
}

bool write_junit(const std::string &path, const std::vector<CaseResult> &files) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    out << junit_xml(files);
    out.close();
    return static_cast<bool>(out);
}

namespace {

// A start tag's attribute, as written (still escaped); empty when absent.
std::string tag_attr(const std::string &tag, const std::string &name) {
    for (std::size_t at = tag.find(" " + name + "="); at != std::string::npos;
         at = tag.find(" " + name + "=", at + 1)) {
        const std::size_t q = at + name.size() + 2;
        if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
        const std::size_t end = tag.find(tag[q], q + 1);
        if (end == std::string::npos) return {};
        return tag.substr(q + 1, end - q - 1);
    }
    return {};
}

struct Suite {
    std::string name;
    std::string text;
};

// The <testsuite> elements of a report, whole.
bool suites_of(const std::string &xml, std::vector<Suite> &out, Counts &n, double &time) {
    bool any = xml.find("<testsuites") != std::string::npos;
    for (std::size_t at = xml.find("<testsuite"); at != std::string::npos;
         at = xml.find("<testsuite", at + 1)) {
        const char next = at + 10 < xml.size() ? xml[at + 10] : 0;
        if (next != ' ' && next != '>' && next != '/' && next != '\n' && next != '\t') continue;
        const std::size_t tag_end = xml.find('>', at);
        if (tag_end == std::string::npos) return false;
        const std::string tag = xml.substr(at, tag_end + 1 - at);
        std::size_t end = tag_end + 1;
        if (tag[tag.size() - 2] != '/') {
            const std::size_t close = xml.find("</testsuite>", tag_end);
            if (close == std::string::npos) return false;
            end = close + 12;
        }
        any = true;
        out.push_back({tag_attr(tag, "name"), xml.substr(at, end - at)});
        const auto number = [&](const char *a) {
            return std::strtod(tag_attr(tag, a).c_str(), nullptr);
        };
        n.tests += static_cast<std::size_t>(number("tests"));
        n.failures += static_cast<std::size_t>(number("failures"));
        n.errors += static_cast<std::size_t>(number("errors"));
        time += number("time");
        at = end - 1;
    }
    return any;
}

}  // namespace

std::optional<std::string> merge_junit(const std::vector<std::string> &paths, std::string &why) {
    std::vector<Suite> suites;
    Counts all;
    double time = 0;
    for (const std::string &p : paths) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            why = "cannot read " + p;
            return std::nullopt;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        if (!suites_of(ss.str(), suites, all, time)) {
            why = p + " is not a JUnit report (no complete <testsuites> or <testsuite>)";
            return std::nullopt;
        }
    }
    std::stable_sort(suites.begin(), suites.end(),
                     [](const Suite &a, const Suite &b) { return a.name < b.name; });
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o += "<testsuites" + attr("name", "tz2sim") + counts(all) + attr("time", seconds(time)) + ">\n";
    for (const Suite &s : suites) o += "  " + s.text + "\n";
    o += "</testsuites>\n";
    return o;
}

}  // namespace tz2sim
