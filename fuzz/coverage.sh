#!/usr/bin/env bash
# The driver's source lines the node target reached: replays a corpus with
# the edge list on, then names each edge's line with llvm-symbolizer.
#
#   fuzz/coverage.sh BUILD_DIR CORPUS_DIR...    (BUILD_DIR: the fuzz preset's, build/fuzz)
#
# Prints, per driver source file, the lines that hold an edge and how many
# of them were reached, then the total.
set -euo pipefail
build="$1"
shift
edges="$(mktemp)"
trap 'rm -f "$edges" "$edges.lines"' EXIT
TZ2_FUZZ_COVERAGE="$edges" "$build/fuzz/fuzz_node" -runs=0 "$@" 2>&1 | grep '^driver coverage' || true
symbolizer="$(command -v llvm-symbolizer || command -v llvm-symbolizer-14)"
# One line per edge: "FILE:LINE HIT"; an edge's line counts as reached when any of its edges is.
awk '{print $1}' "$edges" | "$symbolizer" --obj="$build/fuzz/tz2_keypad_fuzz.so" --output-style=GNU |
    grep -v '^$' | awk 'NR % 2 == 0' | sed 's/ (discriminator [0-9]*)//' >"$edges.lines"
paste -d' ' "$edges.lines" <(awk '{print $2}' "$edges") | grep '/driver/' |
    awk '{ split($1, p, ":"); key = p[1] ":" p[2]; if (!(key in hit) || $2 == 1) hit[key] = $2 }
         END { for (k in hit) { split(k, p, ":"); f = p[1]; sub(/.*\/driver\//, "driver/", f);
                                 lines[f]++; reached[f] += hit[k]; tl++; tr += hit[k] }
               for (f in lines) printf "%-32s %4d of %4d lines (%.0f%%)\n", f, reached[f], lines[f], 100 * reached[f] / lines[f]
               printf "%-32s %4d of %4d lines (%.1f%%)\n", "driver/ (lines with an edge)", tr, tl, 100 * tr / tl }' | sort
