// What every libFuzzer entry does with a check's verdict: a broken invariant
// aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tz2fuzz {

inline int verdict(const std::string &broken) {
    if (!broken.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}

}  // namespace tz2fuzz
