#!/bin/sh
# `tz2sim run` on 200 scenario files one at a time and 8 at a time: the wall
# times and their ratio, alternately, several rounds (the machine is shared:
# read the ratio of one round, and the load printed beside it).
#
#   benchmarks/parallel_run.sh [TZ2SIM] [ROUNDS] [LENGTH]
#
# The files are the examples that need no other file, copied until there are
# 200, each made to last LENGTH of simulated time (default 600s) so that a
# file's run, not the start of a process, is what is measured.
set -eu
tz2sim=$(realpath "${1:-build/default/tz2sim}")
rounds=${2:-3}
length=${3:-600s}
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/tz2sim-parallel-XXXXXX)
trap 'rm -rf "$dir"' EXIT
n=0
while [ $n -lt 200 ]; do
    for f in "$here"/examples/*.tz2; do
        grep -q '^ *\(at [^ ]* \)\{0,1\}replay ' "$f" && continue
        [ $n -lt 200 ] || break
        name=$(printf '%03d_%s' $n "$(basename "$f")")
        { cat "$f"; printf '\nafter %s\n' "$length"; } > "$dir/$name"
        n=$((n + 1))
    done
done
"$tz2sim" check "$dir"/*.tz2
wall() {
    start=$(date +%s.%N)
    "$tz2sim" run -q -j "$1" --junit "$dir/j$1.xml" "$dir"/*.tz2 > "$dir/out$1.txt" || true
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
echo "cores: $(nproc), 200 files, each extended by 'after $length'"
i=1
while [ $i -le "$rounds" ]; do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    one=$(wall 1)
    eight=$(wall 8)
    cmp -s "$dir/out1.txt" "$dir/out8.txt" || echo "the console differs between -j 1 and -j 8" >&2
    printf 'round %d: -j 1 %.2fs, -j 8 %.2fs, speed-up %.2fx (load average before: %s)\n' \
        $i "$one" "$eight" "$(echo "$one / $eight" | bc -l)" "$load"
    i=$((i + 1))
done
