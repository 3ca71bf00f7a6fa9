#!/usr/bin/env bash
# Compares the verbose timelines of every examples/*.tz2 between a base
# commit and the working tree, byte for byte: a refactor must leave them
# identical. The timelines are deterministic, so any difference is a change
# of behaviour.
#
#   scripts/compare_timelines.sh [--cpu arm] BASE [TZ2SIM]
#
# --cpu arm runs both on the emulated CPU (the ARM object each tree built).
# BASE is a commit; its tree is exported to a scratch directory and built
# there (once: the build is kept for the next comparison against the same
# commit). TZ2SIM is the working tree's tz2sim (default build/default/tz2sim).
# Exit status 0 when every timeline is identical; the differences otherwise.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CPU=()
if [ "${1:-}" = --cpu ]; then
    CPU=(--cpu "${2:?usage: compare_timelines.sh [--cpu arm] BASE [TZ2SIM]}")
    shift 2
fi
BASE="${1:?usage: compare_timelines.sh BASE [TZ2SIM]}"
NEW="$(realpath "${2:-$ROOT/build/default/tz2sim}")"
JOBS="${JOBS:-6}"

base_sha="$(git -C "$ROOT" rev-parse --verify "$BASE^{commit}")"
scratch="${TMPDIR:-/tmp}/tz2-timelines-${base_sha:0:12}"
if [ ! -x "$scratch/build/tz2sim" ]; then
    rm -rf "$scratch"
    mkdir -p "$scratch/src"
    git -C "$ROOT" archive "$base_sha" | tar -x -C "$scratch/src"
    cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTZ2_BUILD_TESTS=OFF -DTZ2_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$scratch/build" -j"$JOBS" >/dev/null
fi

# Each example runs from its own directory, where the files it names are.
run_all() {  # tz2sim outdir
    mkdir -p "$2"
    local f
    for f in "$ROOT"/examples/*.tz2; do
        (cd "$ROOT/examples" && "$1" run "${CPU[@]}" --verbose "$(basename "$f")" >"$2/$(basename "$f" .tz2).txt" 2>&1) ||
            echo "exit status $?" >>"$2/$(basename "$f" .tz2).txt"
    done
}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
run_all "$scratch/build/tz2sim" "$out/base"
run_all "$NEW" "$out/new"

if diff -r "$out/base" "$out/new"; then
    echo "compare_timelines: $(ls "$out/new" | wc -l) example timelines${CPU[*]:+ (${CPU[*]})} identical to ${base_sha:0:12}"
else
    echo "compare_timelines: timelines differ from ${base_sha:0:12}" >&2
    exit 1
fi
