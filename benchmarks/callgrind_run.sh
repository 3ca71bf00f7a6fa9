#!/bin/sh
# Host instructions per simulated second (and per 10 ms jiffy) of the idle
# terminal or the busy mix, counted by callgrind: a run of the given length
# less a run of none (the load and teardown), then the functions that cost
# most in the run (self cost).
#
#   benchmarks/callgrind_run.sh [build/default/benchmarks/tz2_profile] [idle|busy] [seconds] [top] [host|arm]
set -eu
prog=${1:-build/default/benchmarks/tz2_profile}
what=${2:-idle}
secs=${3:-60}
top=${4:-15}
cpu=${5:-host}
out=$(mktemp -d)
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" "$prog" "$what" "$1" "$cpu" \
        >/dev/null 2>"$out/valgrind.$1.log"
    sed -n 's/^summary: //p; s/^totals: //p' "$out/cg.$1" | head -1
}
none=$(count 0)
all=$(count "$secs")
run=$((all - none))
echo "$what on $cpu, $secs simulated s: $run instructions," \
    "$((run / secs)) a simulated second, $((run / secs / 100)) a jiffy"
callgrind_annotate "$out/cg.$secs" 2>/dev/null | sed -n '/file:function/,$p' | sed -n "3,$((top + 2))p" |
    sed 's| \[[^]]*\]$||' | cut -c1-150
rm -rf "$out"
