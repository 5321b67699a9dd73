#!/usr/bin/env bash
# Cross stage: builds the daemon (static and stripped, as for a router) and
# the unit tests for aarch64, armhf and mips (big-endian) with Debian's cross
# compilers, and runs the unit tests under qemu-user, so that the byte-level
# code (slot sizes, "%u" formatting, 32-bit wrap-around, reading binary data)
# is tried on other CPUs, on a 32-bit word size, with an unsigned char (ARM)
# and in the other byte order. mipsel is left out by default: all it could
# show is shown by mips (the MIPS ABI, a signed char, 32 bits) and armhf
# (32-bit little-endian); "tests/stages/cross.sh mipsel" still runs it. GoogleTest is built for each target from Debian's source
# package (/usr/src/googletest) with the same toolchain file.
#
#   tests/stages/cross.sh               every target whose compiler is installed
#   tests/stages/cross.sh aarch64 armhf only these
#
# Build trees: build-cross-<arch>/. Compilers and qemu-user come from
# .ci/packages-packaging.txt; a missing one skips its target, except under CI
# for aarch64, armhf and mips, where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
source_dir=$PWD

declare -A triple=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [mipsel]=mipsel-linux-gnu
                   [mips]=mips-linux-gnu)
declare -A qemu=([aarch64]=qemu-aarch64 [armhf]=qemu-arm [mipsel]=qemu-mipsel [mips]=qemu-mips)
required=(aarch64 armhf mips)
targets=("$@")
((${#targets[@]})) || targets=(aarch64 armhf mips)

# The numbers of the tests that run target code under the emulator: the unit
# tests. End-to-end and packaging tests need the build machine's binaries.
emulated_tests() {  # build dir, emulator
    (cd "$1" && ctest --show-only=json-v1) | python3 -c '
import json, os, sys
emulator = sys.argv[1]
tests = json.load(sys.stdin)["tests"]
print(",".join(str(n) for n, t in enumerate(tests, 1)
               if os.path.basename(t.get("command", [""])[0]) == emulator))' "$2"
}

for arch in "${targets[@]}"; do
    t=${triple[$arch]:?unknown target $arch}
    missing=()
    for tool in "$t-g++" "${qemu[$arch]}"; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        if [[ ${CI:-} == true && " ${required[*]} " == *" $arch "* ]]; then
            echo "cross $arch: not installed: ${missing[*]}" >&2
            exit 1
        fi
        echo "--- cross $arch: skipped, not installed: ${missing[*]}"
        continue
    fi
    if [[ ! -f /usr/src/googletest/CMakeLists.txt ]]; then
        echo "cross $arch: /usr/src/googletest is missing (Debian package googletest)" >&2
        exit 1
    fi

    toolchain=$source_dir/cmake/toolchains/$t.cmake
    tree=$source_dir/build-cross-$arch
    gtest_root=$tree/googletest-root
    echo "--- cross $arch: GoogleTest for the target"
    if [[ ! -f $gtest_root/lib/cmake/GTest/GTestConfig.cmake ]]; then
        cmake -S /usr/src/googletest -B "$tree/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_root" >/dev/null
        cmake --build "$tree/googletest" -j "$jobs" >/dev/null
        cmake --install "$tree/googletest" >/dev/null
    fi

    echo "--- cross $arch: build"
    cmake -S . -B "$tree/quorlink" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$gtest_root" \
        -DQUORLINK_STATIC=ON -DQUORLINK_WERROR=ON >/dev/null
    rm -f "$tree/quorlink/quorLinkd"  # relinked, so that its size is printed
    cmake --build "$tree/quorlink" -j "$jobs" | grep 'static and stripped' | sed "s/^-- /  $arch /"

    echo "--- cross $arch: unit tests under ${qemu[$arch]}"
    numbers=$(emulated_tests "$tree/quorlink" "${qemu[$arch]}")
    if [[ -z $numbers ]]; then
        echo "cross $arch: no unit tests found" >&2
        exit 1
    fi
    # Only the failures and the summary are shown.
    # The unit tests know they run under the emulator: what it cannot show,
    # they say and leave out.
    (cd "$tree/quorlink" && QUORLINK_TEST_EMULATOR=${qemu[$arch]} \
        ctest -I "0,0,0,$numbers" -j "$jobs" --output-on-failure --timeout 300) |
        grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
done
echo "--- cross: passed"
