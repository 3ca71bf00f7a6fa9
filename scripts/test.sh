#!/usr/bin/env bash
# Builds and tests every configuration: native x86-64, the sanitizer build,
# and 32-bit ARM under qemu-arm. Every configuration runs even when an
# earlier one failed, so one run shows all breakage; the exit status is
# non-zero if any step of any configuration failed.
#
#   scripts/test.sh [preset...]     default: default asan arm
#
# TZ2_CLEAN=1 removes each preset's build directory first.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

JOBS="$(nproc)"
PRESETS=("$@")
if [ "${#PRESETS[@]}" -eq 0 ]; then
    PRESETS=(default asan arm)
fi

if ! bash scripts/setup.sh </dev/null; then
    echo "test.sh: scripts/setup.sh failed" >&2
    exit 1
fi

echo "test.sh: $(cmake --version | head -n1), $(g++ --version | head -n1)," \
    "$(arm-linux-gnueabi-g++ --version | head -n1), $(qemu-arm --version | head -n1)," \
    "$JOBS jobs"

declare -A RESULT
declare -A SECS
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
    elif ! ctest --preset "$preset" --output-on-failure -j "$JOBS" </dev/null; then
        status="tests failed"
    fi
    SECS[$preset]=$(($(date +%s) - start))
    RESULT[$preset]="$status"
    [ "$status" = ok ] || failed=1
    echo "test.sh: $preset: $status, wall time ${SECS[$preset]} s"
done

echo
echo "==================== summary ===================="
for preset in "${PRESETS[@]}"; do
    printf 'test.sh: %-8s %-16s %5d s\n' "$preset" "${RESULT[$preset]}" "${SECS[$preset]}"
done
echo "test.sh: total wall time $(($(date +%s) - total_start)) s"
if [ "$failed" -ne 0 ]; then
    echo "test.sh: FAILED"
    exit 1
fi
echo "test.sh: all configurations passed"
