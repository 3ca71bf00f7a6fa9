// Starts the tz2sim executable with a command line and keeps what it printed
// (standard output and standard error together) and its exit status.
#pragma once

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace tz2sim_test {

struct Output {
    std::string text;
    int status;
};

inline Output run_tz2sim(const std::string &args) {
    Output out{"", -1};
    FILE *p = popen((std::string(TZ2SIM_EXE) + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out.text += buf;
    const int rc = pclose(p);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace tz2sim_test
