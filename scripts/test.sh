#!/usr/bin/env bash
# Builds and tests every configuration: native x86-64, the sanitizer build,
# 32-bit ARM under qemu-arm, and the fuzz build (clang, libFuzzer), whose
# "tests" are a bounded campaign of each fuzz target. Every configuration
# runs even when an earlier one failed, so one run shows all breakage; the
# exit status is non-zero if any step of any configuration failed.
#
#   scripts/test.sh [preset...]     default: default asan arm fuzz
#
# TZ2_CLEAN=1 removes each preset's build directory first.
# TZ2_FUZZ_SECONDS: the campaign's time per target (default 40 s).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

JOBS="$(nproc)"
PRESETS=("$@")
if [ "${#PRESETS[@]}" -eq 0 ]; then
    PRESETS=(default asan arm fuzz)
fi

if ! bash scripts/setup.sh </dev/null; then
    echo "test.sh: scripts/setup.sh failed" >&2
    exit 1
fi

echo "test.sh: $(cmake --version | head -n1), $(g++ --version | head -n1)," \
    "$(arm-linux-gnueabi-g++ --version | head -n1), $(qemu-arm --version | head -n1)," \
    "$(clang --version | head -n1)," \
    "$JOBS jobs"

# The bounded campaign: each target for SECONDS, one after the other (one
# core each), from the corpus in the tree plus what earlier runs in this
# build tree found. A crash, leak, timeout or broken invariant fails the
# step; its input is kept as BUILD/campaign/TARGET/crash-* (or leak-*,
# timeout-*): docs/fuzzing.md says how to reproduce it and keep it.
fuzz_campaign() {
    local build="$1" seconds="$2" target dir dict found=0
    for target in node scenario vcd insmod; do
        dir="$build/campaign/$target"
        mkdir -p "$dir/corpus"
        rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*  # reported by their run
        dict=()
        [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
        if "$build/fuzz/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=512 \
            -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "fuzz/corpus/$target" \
            >"$dir/log" 2>&1; then
            echo "test.sh: fuzz $target: clean for $seconds s," \
                "$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log") runs," \
                "$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")/s"
        else
            found=1
            tail -n 40 "$dir/log"
            echo "test.sh: fuzz $target FOUND A FAULT; input kept as:" \
                "$(ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null | tr '\n' ' ')"
        fi
    done
    return "$found"
}

declare -A RESULT
declare -A SECS
declare -A FAILED_TESTS
failed=0
total_start=$(date +%s)

for preset in "${PRESETS[@]}"; do
    echo
    echo "==================== $preset ===================="
    start=$(date +%s)
    status=ok
    if [ "${TZ2_CLEAN:-0}" = "1" ]; then
        rm -rf "build/$preset"
    fi
    if ! cmake --preset "$preset" </dev/null; then
        status="configure failed"
    elif ! cmake --build --preset "$preset" -j "$JOBS" </dev/null; then
        status="build failed"
    elif [ "$preset" = fuzz ]; then
        fuzz_campaign "build/$preset" "${TZ2_FUZZ_SECONDS:-40}" </dev/null || status="fuzzing found a fault"
    elif ! ctest --preset "$preset" --output-on-failure -j "$JOBS" </dev/null; then
        status="tests failed"
        # Named again in the summary, so the end of a long log says which.
        FAILED_TESTS[$preset]="$(sed 's/^[0-9]*://' "build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')"
    fi
    SECS[$preset]=$(($(date +%s) - start))
    RESULT[$preset]="$status"
    [ "$status" = ok ] || failed=1
    echo "test.sh: $preset: $status, wall time ${SECS[$preset]} s"
done

echo
echo "==================== summary ===================="
for preset in "${PRESETS[@]}"; do
    printf 'test.sh: %-8s %-21s %5d s\n' "$preset" "${RESULT[$preset]}" "${SECS[$preset]}"
    if [ -n "${FAILED_TESTS[$preset]:-}" ]; then
        echo "test.sh:   failed: ${FAILED_TESTS[$preset]}"
    fi
done
echo "test.sh: total wall time $(($(date +%s) - total_start)) s"
if [ "$failed" -ne 0 ]; then
    echo "test.sh: FAILED"
    exit 1
fi
echo "test.sh: all configurations passed"
