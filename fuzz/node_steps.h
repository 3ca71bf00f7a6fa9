// Hostile use of the device node, driven by a byte string: a loaded terminal,
// a reader that always waits on the node as an application's event loop does,
// and a second process whose writes, reads and ioctls (with good and bad
// buffers), plus keys, cards, switches, intercom calls, expander faults and
// reloads, are drawn from the bytes one step at a time.
//
// After every step the invariants are checked: no model error, every result
// one the device documents, an isolated key or card is read while a reader
// waits, and the unload is clean. The same bytes give the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "open_defects.h"

namespace tz2fuzz {

// The first broken invariant, with the step it broke at; empty when all held.
// `module`: the module object to load (empty: the terminal's default).
std::string run_node_steps(const std::uint8_t *data, std::size_t size,
                           const std::string &module = "",
                           OpenDefects open = OpenDefects::Fail);

// The step interpreter's own words for a step, for seeds and docs: each
// step starts with one of these bytes (taken modulo their count).
enum class Step : std::uint8_t {
    Write,        // good buffer: len, bytes
    WriteBad,     // bad buffer: kind, len, bytes
    Read,         // app read into a good buffer: count
    ReadBad,      // app read into a bad buffer: kind, count
    Ioctl,        // cmd selector, 4 bytes of argument
    Key,          // an isolated press: key, hold; checked to be read
    Keys,         // several keys pressed and released, unchecked
    Card,         // a card: length, bits; checked to be read when input is on
    Set,          // a switch or input: which, level
    Intercom,     // a caller ID: id, repeats
    Expander,     // the expander absent for a while: duration
    Run,          // time passes: duration
    Signal,       // a signal to the reader (it reads again)
    Reload,       // close, unload, load, open again
    kCount
};

}  // namespace tz2fuzz
