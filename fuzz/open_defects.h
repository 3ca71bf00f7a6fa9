// Defects found but not mended yet are open: a run may be told to let
// exactly their cases pass, so that a campaign goes on to find others. Each
// has its input in fuzz/known/TARGET; the tests replay those strictly.
#pragma once

namespace tz2fuzz {

enum class OpenDefects {
    Fail,     // every invariant as it stands
    Tolerate  // the cases below pass: the keypad's same key pressed again
              // while the keys or the outputs were not left alone since its
              // release (fuzz/known/node/same-key-*)
};

}  // namespace tz2fuzz
