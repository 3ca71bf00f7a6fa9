#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing, so a
# second run changes nothing and needs no network.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

# Native build, tests and benchmarks.
NATIVE_PACKAGES=(
    g++ cmake ninja-build python3
    libgtest-dev libgmock-dev libboost-context-dev libbenchmark-dev
    python3-pyelftools
    # tz2sim's reports: a JUnit reader for the test of the CI report.
    python3-junitparser
    # The bridge (tz2sim serve): FUSE 3, found through pkg-config.
    fuse3
    libfuse3-dev
    pkg-config
    # Benchmarks: callgrind.h, which the instruction counts build with.
    valgrind
    # The fuzz build: clang, and libFuzzer (libclang_rt.fuzzer) in libclang-rt-14-dev.
    clang
    libclang-rt-14-dev
    # The front panel (Boost.Beast) and its browser test.
    libboost-dev
    chromium
    chromium-driver
    python3-selenium
    # The ISA-level CPU (Unicorn; amd64 only in Debian).
    libunicorn-dev
    # The shell's line editor, and the terminal its test types into.
    libedit-dev
    tmux
    # tz2sim's command line (CLI11, header-only).
    libcli11-dev
    # The debugger tests: gdb on the emulated CPU's server.
    gdb-multiarch
)
# 32-bit ARM: the cross toolchain (it brings armel libc and libstdc++ under
# /usr/arm-linux-gnueabi), qemu-arm to run the tests, and armel GoogleTest.
# The ARM build uses the ucontext backend, so it needs no armel Boost.
ARM_PACKAGES=(
    g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user
    libgtest-dev:armel libgmock-dev:armel
)

# Google Benchmark for the ARM benchmarks, from armel's own packages, unpacked
# under ARMEL_UNPACKED (the ARM toolchain file looks there) rather than
# installed. Installed by multiarch they would bring libc6:armel, which must be
# the very version of the native libc6 (both are Multi-Arch: same); bookworm's
# security archive has no armel, so once the native libc6 has a security
# update apt can no longer install the pair (and with it installed, it would
# hold the native libc6 back). The library needs only libc, libstdc++ and
# libgcc_s, which the cross toolchain has under /usr/arm-linux-gnueabi.
ARM_UNPACKED_PACKAGES=(libbenchmark1debian:armel libbenchmark-dev:armel)
ARMEL_UNPACKED=/opt/tz2-armel

# Optional: used by tests where present (sigrok's protocol decoders read the
# traces tz2sim writes); a machine without them skips those tests.
OPTIONAL_PACKAGES=(sigrok-cli)

NATIVE_ARCH="$(dpkg --print-architecture)"

# Once armel is added, an unqualified name can match two packages, so native
# names are asked for with the native architecture (or as arch-independent).
installed() {
    local name="$1" status
    if [[ "$name" == *:* ]]; then
        status="$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)"
    else
        status="$(dpkg-query -W -f='${db:Status-Status}' "$name:$NATIVE_ARCH" 2>/dev/null ||
            dpkg-query -W -f='${db:Status-Status}' "$name:all" 2>/dev/null || true)"
    fi
    [ "$status" = "installed" ]
}

missing=()
for p in "${NATIVE_PACKAGES[@]}" "${ARM_PACKAGES[@]}"; do
    installed "$p" || missing+=("$p")
done

# An unpacked package is there when its name is in the list written after
# the unpacking succeeded.
unpacked() {
    grep -qx -- "$1" "$ARMEL_UNPACKED/.packages" 2>/dev/null
}
to_unpack=()
for p in "${ARM_UNPACKED_PACKAGES[@]}"; do
    unpacked "$p" || to_unpack+=("$p")
done

optional=()
for p in "${OPTIONAL_PACKAGES[@]}"; do
    installed "$p" || optional+=("$p")
done
if [ "${#optional[@]}" -ne 0 ]; then
    # Only what the package lists already know of; no failure when it is not there.
    for p in "${optional[@]}"; do
        if apt-cache show "$p" >/dev/null 2>&1; then
            $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p" ||
                echo "setup: optional $p did not install; its tests will be skipped"
        fi
    done
fi

if [ "${#missing[@]}" -eq 0 ] && [ "${#to_unpack[@]}" -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

# Foreign packages are only visible once the architecture is known to dpkg.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
fi
$SUDO apt-get update -q

if [ "${#missing[@]}" -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
    for p in "${missing[@]}"; do
        if ! installed "$p"; then
            echo "setup: $p did not install" >&2
            exit 1
        fi
    done
fi

if [ "${#to_unpack[@]}" -ne 0 ]; then
    # All of them anew into a fresh tree, which then replaces the old one, so
    # an interrupted run leaves no half-unpacked tree behind.
    echo "setup: unpacking ${ARM_UNPACKED_PACKAGES[*]} into $ARMEL_UNPACKED"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    # apt fetches as its own user, which must be able to write here.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        chown _apt "$work"
    fi
    (cd "$work" && apt-get download -q "${ARM_UNPACKED_PACKAGES[@]}")
    mkdir "$work/root"
    for deb in "$work"/*.deb; do
        dpkg-deb -x "$deb" "$work/root"
    done
    printf '%s\n' "${ARM_UNPACKED_PACKAGES[@]}" >"$work/root/.packages"
    $SUDO rm -rf "$ARMEL_UNPACKED.new"
    $SUDO mkdir -p "$(dirname "$ARMEL_UNPACKED")"
    $SUDO cp -a "$work/root" "$ARMEL_UNPACKED.new"
    $SUDO rm -rf "$ARMEL_UNPACKED"
    $SUDO mv "$ARMEL_UNPACKED.new" "$ARMEL_UNPACKED"
fi
echo "setup: done"
