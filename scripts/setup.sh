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
    # The driver's lines a run on the emulated CPU executed: the ARM
    # object's DWARF line table (tz2sim run --coverage) and its branch
    # instructions (libelf); lcov reads the file and counts the host build's.
    libdw-dev
    libelf-dev
    lcov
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
    # The ISA-level CPU (Unicorn; amd64 only in Debian). It builds with the
    # pinned engine unpacked below; bookworm's own stays so that a machine
    # without that copy still builds the CPU and fails its version test,
    # rather than leaving the CPU and its tests out unseen.
    libunicorn-dev
    # The shell's line editor, and the terminal its test types into.
    libedit-dev
    tmux
    # tz2sim's command line (CLI11, header-only).
    libcli11-dev
    # The Python package tz2sim (pybind11) and its pytest plugin, run under
    # xdist too.
    python3-dev
    pybind11-dev
    python3-pybind11
    python3-pytest
    python3-pytest-xdist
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

# The emulated CPU's engine: Unicorn 2.1.1 from Debian trixie, unpacked under
# UNICORN_UNPACKED, where CMake looks first (bookworm's 2.0.1 takes a slow
# path on every store: the emulated terminal runs at about half the speed;
# trixie's later 2.1.4 takes it again). The two packages are fetched with an
# apt configuration of their own (trixie's main archive on the machine's own
# Debian mirror, state and cache in UNICORN_APT), so the machine's sources,
# preferences and package state stay as they are and no suite is mixed into
# them. All the library needs is libc6 >= 2.34.
UNICORN_VERSION=2.1.1-2+b2
UNICORN_PACKAGES=(libunicorn2t64 libunicorn-dev)
UNICORN_SUITE=trixie
UNICORN_UNPACKED=/opt/tz2-unicorn
UNICORN_APT=/var/cache/tz2-apt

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

unicorn_wanted() {
    local p
    for p in "${UNICORN_PACKAGES[@]}"; do echo "$p=$UNICORN_VERSION"; done
}
# Unicorn is packaged for amd64 only; elsewhere the emulated CPU is not built.
need_unicorn=false
if [ "$NATIVE_ARCH" = amd64 ] &&
    [ "$(cat "$UNICORN_UNPACKED/.packages" 2>/dev/null || true)" != "$(unicorn_wanted)" ]; then
    need_unicorn=true
fi

if [ "${#missing[@]}" -eq 0 ] && [ "${#to_unpack[@]}" -eq 0 ] && ! $need_unicorn; then
    echo "setup: all packages present"
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user, which must be able to write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work"
fi

# Replaces the tree at $2 with the one at $1 in one step, so an interrupted
# run leaves no half-unpacked tree behind.
replace_tree() {
    $SUDO rm -rf "$2.new"
    $SUDO mkdir -p "$(dirname "$2")"
    $SUDO cp -a "$1" "$2.new"
    $SUDO rm -rf "$2"
    $SUDO mv "$2.new" "$2"
}

fetch_unicorn() {
    local apt_dir="$UNICORN_APT" mirror codename p deb want got libc
    # The machine's own Debian archive (the one its release comes from).
    # shellcheck disable=SC1091
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    # shellcheck disable=SC2016
    mirror="$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(IDENTIFIER)' |
        awk -v r="$codename" '$2 == r && $3 == "Packages" { print $1; exit }')"
    if [ -z "$mirror" ]; then
        echo "setup: no Debian archive for $codename in the apt sources; cannot fetch Unicorn" >&2
        exit 1
    fi
    $SUDO mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" \
        "$apt_dir/sources.list.d" "$apt_dir/preferences.d"
    $SUDO touch "$apt_dir/status"
    # Signed by the Debian archive keys the machine has: apt refuses an index
    # whose signature does not verify, and a package whose digest differs
    # from the index.
    echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $UNICORN_SUITE main" |
        $SUDO tee "$apt_dir/sources.list" >/dev/null
    local apt_opts=(
        -o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::Etc::Preferences=$apt_dir/preferences"
        -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
        -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::State::status=$apt_dir/status"
        -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
        -o APT::Architecture=amd64 -o APT::Architectures::=amd64
    )
    echo "setup: fetching ${UNICORN_PACKAGES[*]} $UNICORN_VERSION from $UNICORN_SUITE into $UNICORN_UNPACKED"
    $SUDO apt-get "${apt_opts[@]}" update -q --error-on=any
    mkdir "$work/unicorn"
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        chown _apt "$work/unicorn"
    fi
    local wanted
    mapfile -t wanted < <(unicorn_wanted)
    (cd "$work/unicorn" && apt-get "${apt_opts[@]}" download -q "${wanted[@]}")
    mkdir "$work/unicorn-root"
    for p in "${UNICORN_PACKAGES[@]}"; do
        deb="$(ls "$work/unicorn/${p}_"*.deb)"
        # The digest again, explicitly, from the verified index.
        want="$(apt-cache "${apt_opts[@]}" show "$p=$UNICORN_VERSION" | awk '/^SHA256:/ { print $2; exit }')"
        got="$(sha256sum "$deb" | cut -d' ' -f1)"
        if [ -z "$want" ] || [ "$want" != "$got" ]; then
            echo "setup: $deb: SHA256 $got, the index says ${want:-nothing}" >&2
            exit 1
        fi
        if [ "$(dpkg-deb -f "$deb" Version)" != "$UNICORN_VERSION" ]; then
            echo "setup: $deb is not version $UNICORN_VERSION" >&2
            exit 1
        fi
        dpkg-deb -x "$deb" "$work/unicorn-root"
    done
    libc="$(dpkg-query -W -f='${Version}' "libc6:$NATIVE_ARCH")"
    if ! dpkg --compare-versions "$libc" ge 2.34; then
        echo "setup: Unicorn $UNICORN_VERSION needs libc6 >= 2.34; this machine has $libc" >&2
        exit 1
    fi
    unicorn_wanted >"$work/unicorn-root/.packages"
    replace_tree "$work/unicorn-root" "$UNICORN_UNPACKED"
}

if [ "${#missing[@]}" -ne 0 ] || [ "${#to_unpack[@]}" -ne 0 ]; then
    # Foreign packages are only visible once the architecture is known to dpkg.
    if ! dpkg --print-foreign-architectures | grep -qx armel; then
        $SUDO dpkg --add-architecture armel
    fi
    $SUDO apt-get update -q
fi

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
    (cd "$work" && apt-get download -q "${ARM_UNPACKED_PACKAGES[@]}")
    mkdir "$work/root"
    for deb in "$work"/*.deb; do
        dpkg-deb -x "$deb" "$work/root"
    done
    printf '%s\n' "${ARM_UNPACKED_PACKAGES[@]}" >"$work/root/.packages"
    replace_tree "$work/root" "$ARMEL_UNPACKED"
fi
if $need_unicorn; then
    fetch_unicorn
fi
echo "setup: done"
