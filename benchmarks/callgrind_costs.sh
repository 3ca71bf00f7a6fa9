#!/bin/sh
# Host instructions per operation of the component benchmarks, counted by
# callgrind (stable on a noisy machine, unlike times). Each benchmark dumps
# the counts of its timed loop alone (CALLGRIND_ZERO_STATS / DUMP_STATS_AT
# in component_bench.cpp); the last dump of each is divided by its
# iterations.
#
#   benchmarks/callgrind_costs.sh [build/default/benchmarks/tz2_bench] [filter]
set -eu
bench=${1:-build/default/benchmarks/tz2_bench}
filter=${2:-'BM_(InjectedNothing|IoTick|IntercomTick|KeypadPass|ExpanderTransfer)$'}
out=$(mktemp -d)
valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" "$bench" \
    --benchmark_filter="$filter" --benchmark_min_time=${TZ2_CALLGRIND_MIN_TIME:-0.5} >/dev/null 2>"$out/valgrind.log"
printf '%-22s %12s %14s\n' benchmark iterations 'instr/op'
for f in $(cd "$out" && ls cg.* | sort -t. -k3,3n | sed "s|^|$out/|"); do
    desc=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    [ -n "$desc" ] || continue
    total=$(sed -n 's/^summary: //p; s/^totals: //p' "$f" | head -1)
    echo "$desc $total"
done | awk '{ name=$1; it[name]=$3; ir[name]=$4 }
    END { for (n in it) printf "%-22s %12d %14.0f\n", n, it[n], ir[n] / it[n] }' | sort
rm -rf "$out"
