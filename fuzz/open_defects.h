// Defects found but not mended yet are open: a run may be told to let
// exactly their cases pass, so that a campaign goes on to find others. Each
// has its input in fuzz/known/TARGET; the tests replay those strictly.
#pragma once

namespace tz2fuzz {

enum class OpenDefects {
    Fail,     // every invariant as it stands
    Tolerate  // the cases below pass (none is open now; the keypad's two,
              // a short press in the pass of a release and the keypad deaf
              // after the expander was gone, are mended and their inputs
              // are in fuzz/corpus/node)
};

}  // namespace tz2fuzz
