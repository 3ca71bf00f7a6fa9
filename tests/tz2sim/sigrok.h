// sigrok-cli's protocol decoders on a dump, where sigrok-cli is installed
// (scripts/setup.sh installs it when the package lists have it).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tz2test {

inline bool have_sigrok() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

// Runs sigrok-cli on the dump's text; `input` are the VCD input's options
// (the dump's 100 ns steps are 10 MHz unless downsampled), `args` the rest.
inline std::string sigrok(const std::string &vcd_text, const std::string &input,
                          const std::string &args) {
    char path[] = "/tmp/tz2sim-sigrok-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << vcd_text;
    const std::string cmd =
        "sigrok-cli -I vcd:" + input + " -i " + std::string(path) + " " + args + " 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(path);
    return out;
}

}  // namespace tz2test
