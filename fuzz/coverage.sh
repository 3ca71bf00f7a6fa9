#!/usr/bin/env bash
# The driver's source lines the node target reached: replays a corpus with
# the edge list on, then names each edge's line with llvm-symbolizer.
#
#   fuzz/coverage.sh BUILD_DIR CORPUS_DIR...    (BUILD_DIR: the fuzz preset's, build/fuzz)
#
# Prints, per driver source file, the lines that hold an edge and how many
# of them were reached (a line counts once any of its edges was), then the
# total.
set -euo pipefail
build="$1"
shift
edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT
TZ2_FUZZ_COVERAGE="$edges" "$build/fuzz/fuzz_node" -runs=0 "$@" 2>&1 | grep '^driver coverage' || true
symbolizer="$(command -v llvm-symbolizer || command -v llvm-symbolizer-14)"
awk '{print $1}' "$edges" | "$symbolizer" --obj="$build/fuzz/tz2_keypad_fuzz.so" --output-style=JSON |
    python3 -c '
import json, sys
hits = [int(l.split()[1]) for l in open(sys.argv[1])]
lines = {}
for hit, text in zip(hits, sys.stdin):
    frames = json.loads(text).get("Symbol", [])
    if not frames or "/driver/" not in frames[0]["FileName"]:
        continue
    f = "driver/" + frames[0]["FileName"].split("/driver/", 1)[1]
    key = (f, frames[0]["Line"])
    lines[key] = lines.get(key, 0) | hit
files = sorted({f for f, _ in lines})
for f in files:
    mine = [h for (g, _), h in lines.items() if g == f]
    print("%-32s %4d of %4d lines (%.0f%%)" % (f, sum(mine), len(mine), 100.0 * sum(mine) / len(mine)))
total = list(lines.values())
print("%-32s %4d of %4d lines (%.1f%%)" % ("driver/, lines with an edge", sum(total), len(total), 100.0 * sum(total) / max(len(total), 1)))
' "$edges"
