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
    // insmod: objects whose allocated sections ask for an alignment above
    //   4 KiB or add up to more than 16 MiB are not linked: insmod lays the
    //   image out from them unchecked, in 32 bits, so it allocates gigabytes
    //   (huge-section-alignment) or wraps and copies a section past the
    //   image's end (section-sizes-wrap-the-image); nor are objects whose
    //   section name table or symbol string table is a section without file
    //   data (type NULL or NOBITS), or with an allocated section of type
    //   NULL: insmod reads their offsets unchecked (name-table-without-data,
    //   allocated-null-section).
};

}  // namespace tz2fuzz
