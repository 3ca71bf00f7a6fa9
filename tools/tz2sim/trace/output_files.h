// The files a run writes: one path per scenario file when several run, and a
// check, before anything runs, that each can be written.
#pragma once

#include <string>
#include <vector>

namespace tz2sim {

// Each file's own output path when several files run: "t.vcd" for
// "a/x.tz2" and "b/x.tz2" becomes "t-a-x.vcd" and "t-b-x.vcd" (as many of
// the last parts of the path as tell the files apart; a number if nothing
// does). One file keeps the path as given.
std::vector<std::string> per_file_paths(const std::string &path,
                                        const std::vector<std::string> &files);

// The path with its extension (".vcd") replaced, or added: "t.vcd" -> "t.gtkw".
std::string with_extension(const std::string &path, const std::string &extension);

// Why a file could not be written there ("" when it can); a check that
// leaves no file behind.
std::string cannot_write(const std::string &path);

// What a run writes, each recognised by how its file begins.
enum class OutputKind { JUnit, Vcd, GtkwaveSave, Svg, CoverageSummary, Lcov };

// Why the run must not write `path` as `kind` ("" when it may): it is one of
// the run's `inputs` (the same file by any name), or it exists, is not empty
// and is not a file of that kind (a slip such as `--junit a.tz2 b.tz2`
// would overwrite the first scenario).
std::string would_overwrite(const std::string &path, OutputKind kind,
                            const std::vector<std::string> &inputs);

}  // namespace tz2sim
