#include "host_coverage.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace tz2sim {

namespace fs = std::filesystem;

std::string host_coverage_module() {
#ifdef TZ2_COVERAGE_MODULE
    std::error_code ec;
    if (fs::is_regular_file(TZ2_COVERAGE_MODULE, ec)) return TZ2_COVERAGE_MODULE;
#endif
    return {};
}

namespace {

// Runs a program with its output thrown away; whether it succeeded.
bool run_quietly(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

bool HostCoverage::begin(std::string &why) {
    char tmpl[] = "/tmp/tz2sim-gcov-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        why = "cannot make a directory for the counters";
        return false;
    }
    dir_ = tmpl;
    // Each run counts alone: runs side by side never merge into one file.
    ::setenv("GCOV_PREFIX", dir_.c_str(), 1);
    ::setenv("GCOV_PREFIX_STRIP", "0", 1);
    return true;
}

HostCoverage::~HostCoverage() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool HostCoverage::write(const std::string &out, std::string &why) const {
    // Beside each counters file the notes gcc wrote beside the object.
    bool any = false;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir_, ec)) {
        if (e.path().extension() != ".gcda") continue;
        const std::string rel = e.path().string().substr(dir_.size());
        fs::path notes = fs::path(rel).replace_extension(".gcno");
        fs::create_symlink(notes, fs::path(e.path()).replace_extension(".gcno"), ec);
        any = true;
    }
    if (!any) {
        // Nothing loaded the module: no line ran.
        std::ofstream f(out, std::ios::binary);
        f << "TN:tz2sim\n";
        if (!f) why = "cannot write " + out;
        return static_cast<bool>(f);
    }
    const std::string all = dir_ + "/all.info";
    if (!run_quietly({"lcov", "--quiet", "--capture", "--directory", dir_, "--test-name", "tz2sim",
                      "--rc", "lcov_branch_coverage=1", "--output-file", all})) {
        why = "lcov could not read the counters (is lcov installed?)";
        return false;
    }
    if (!run_quietly({"lcov", "--quiet", "--extract", all, "*/driver/*", "--rc",
                      "lcov_branch_coverage=1", "--output-file", out})) {
        why = "lcov could not write " + out;
        return false;
    }
    return true;
}

}  // namespace tz2sim
