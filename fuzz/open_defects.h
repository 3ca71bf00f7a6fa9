// Defects found but not mended yet are open: a run may be told to let
// exactly their cases pass, so that a campaign goes on to find others. Each
// has its input in fuzz/known/TARGET; the tests replay those strictly.
#pragma once

namespace tz2fuzz {

enum class OpenDefects {
    Fail,     // every invariant as it stands
    Tolerate  // the cases below pass:
    // node: a key shorter than 100 ms pressed within 50 ms of another key's
    //   release may go unread (short-press-during-the-release-pass); for
    //   1.2 s after the expander was gone, any key may: a pass that gives up
    //   on it leaves the keypad deaf until the next timeout pass
    //   (expander-gone-during-a-release-pass).
};

}  // namespace tz2fuzz
