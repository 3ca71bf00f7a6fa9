// `tz2sim run --coverage FILE` on the host build: the run loads the copy of
// the module built with gcov's counters, each unload writes them under a
// directory of the run's own ($GCOV_PREFIX), and at the end lcov turns them
// into the LCOV tracefile of the driver's lines and branches.
#pragma once

#include <string>

namespace tz2sim {

// The coverage module of this build, or empty when it has none (a build
// with another compiler than GCC, a cross build).
std::string host_coverage_module();

class HostCoverage {
  public:
    // Makes the counters' directory and points $GCOV_PREFIX at it; false
    // with `why` set when it cannot.
    bool begin(std::string &why);
    // The tracefile at `out` from what the run's unloads wrote; false with
    // `why` set when lcov could not make it.
    bool write(const std::string &out, std::string &why) const;
    ~HostCoverage();

  private:
    std::string dir_;
};

}  // namespace tz2sim
