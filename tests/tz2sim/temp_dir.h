// A scratch directory for a test's files, removed afterwards; and tz2sim's
// command line run as a user runs it.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tz2test {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tz2sim-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string write(const std::string &name, const std::string &text) const {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(path + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

struct Command {
    int status = -1;  // the exit status
    std::string output;
};

// Runs a shell command line; its standard output (and whatever it redirects there).
inline Command run_command(const std::string &cmd) {
    Command c;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return c;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) c.output.append(buf, n);
    const int r = pclose(p);
    c.status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    return c;
}

}  // namespace tz2test
