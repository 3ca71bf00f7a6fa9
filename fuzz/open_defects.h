// Defects found but not mended yet are open: a run may be told to let
// exactly their cases pass, so that a campaign goes on to find others. Each
// has its input in fuzz/known/TARGET; the tests replay those strictly.
#pragma once

namespace tz2fuzz {

enum class OpenDefects {
    Fail,     // every invariant as it stands
    Tolerate  // the open defects' cases pass (none is open now)
};

}  // namespace tz2fuzz
