#!/usr/bin/env bash
# musl stage: builds the router daemon, static against musl and stripped, for
# x86-64, aarch64, armhf, mipsel and mips (big-endian) with Debian's compilers
# and Debian's musl-dev for each architecture (fetched with apt-get download
# and unpacked into the build tree by the toolchain file; for mipsel and mips
# musl's libc.a is built from Debian's musl source package instead: see
# cmake/toolchains/musl-mips-fpu.cmake; the build machine's own C library is
# left alone), with its check tool quorLinkd-check beside it, prints each
# binary's size and fails when the daemon is over 100 KiB or the check tool
# over 120 KiB (the build itself fails then) or either is not a static
# executable. For the two MIPS builds it also fails when a floating point
# instruction sits anywhere in the daemon but in musl's float formatting,
# which it never asks for: most MIPS routers have no FPU, and their kernels would
# emulate each one in a trap.
#
#   tests/stages/musl.sh                every target whose compiler is installed
#   tests/stages/musl.sh x86_64 mipsel  only these
#
# Each binary is then packed for routers (the router tarballs and a .deb, whose
# sizes are printed; mips has no .deb, Debian having no such architecture),
# and the end-to-end suites (supervision, links, watcher,
# bad workers, bad status tools, signal storms, the BusyBox userland run) run
# against it: the x86-64 one natively, the others under qemu-user, as
# "qemu-CPU BINARY" (mips: the daemon as "qemu-mips -cpu 24Kc", a core
# without an FPU; mipsel: the BusyBox userland run alone, see below;
# MUSL_E2E_JOBS=N: N suites at a time, by default three per CPU). They are the tests of a native build of their own,
# build-musl-e2e/, pointed at the router binaries (run.py's QUORLINK_E2E_DAEMON,
# QUORLINK_E2E_CHECK and QUORLINK_E2E_EMULATOR); the soak and valgrind measure the native build
# only. MUSL_E2E=0 leaves the suites out.
#
# Build trees: build-musl-<arch>/. The compilers come from
# .ci/packages-packaging.txt; a missing one skips its target, except under CI,
# where that is a failure. musl-dev for each architecture comes through a
# private apt state (see cmake/toolchains/musl-static.cmake): the machine's
# dpkg architectures are left as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

declare -A compiler=([x86_64]=g++ [aarch64]=aarch64-linux-gnu-g++ [armhf]=arm-linux-gnueabihf-g++
                     [mipsel]=mipsel-linux-gnu-g++ [mips]=mips-linux-gnu-g++)
declare -A deb_arch=([x86_64]=amd64 [aarch64]=arm64 [armhf]=armhf [mipsel]=mipsel [mips]=mips)
declare -A emulator=([x86_64]='' [aarch64]=qemu-aarch64 [armhf]=qemu-arm [mipsel]=qemu-mipsel [mips]=qemu-mips)
declare -A machine=([x86_64]='LSB executable, x86-64' [aarch64]='LSB executable, ARM aarch64'
                    [armhf]='LSB executable, ARM,' [mipsel]='LSB executable, MIPS,' [mips]='MSB executable, MIPS,')
# Debian has no big-endian MIPS architecture: no .deb for it.
declare -A no_deb=([mips]=1)
declare -A limit_kib=([quorLinkd]=100 [quorLinkd-check]=120)
targets=("$@")
((${#targets[@]})) || targets=(x86_64 aarch64 armhf mipsel mips)

if [[ $(uname -m) != x86_64 ]]; then
    echo "--- musl: skipped, the toolchain files expect an x86-64 build machine"
    exit 0
fi

for arch in "${targets[@]}"; do
    : "${deb_arch[$arch]:?unknown target $arch}"
done

# Where floating point instructions may be on MIPS: musl's float formatting
# (fmt_fp and the frexp it calls; pop_arg takes a double argument), reached
# only by a %e/%f/%g/%a conversion, which neither program makes.
fpu_allowed="fmt_fp frexp pop_arg"
# The functions of a MIPS program that hold floating point (coprocessor 1)
# instructions: the program is linked once more, unstripped, with the
# command its build used (CMake's link.txt), and disassembled.
fpu_users() {  # tree program
    local tree=$1 program=$2
    (cd "$tree" && eval "$(sed "s/ -s / /; s/ -o $program / -o $program.unstripped /" \
                           "CMakeFiles/$program.dir/link.txt")")
    mips-linux-gnu-objdump -d "$tree/$program.unstripped" | awk '
        /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3) }
        /\t(lwc1|swc1|ldc1|sdc1|lwxc1|swxc1|ldxc1|sdxc1|mtc1|mfc1|mthc1|mfhc1|cfc1|ctc1|bc1[tf]l?|c\.[a-z]+\.[sdw]|[a-z0-9]+\.(s|d|w|l|ps))\t/ { used[name] = 1 }
        END { for (name in used) print name }' | sort | tr '\n' ' ' | sed 's/ $//'
}

built=()
for arch in "${targets[@]}"; do
    tool=${compiler[$arch]}
    if ! command -v "$tool" >/dev/null; then
        if [[ ${CI:-} == true ]]; then
            echo "musl $arch: not installed: $tool" >&2
            exit 1
        fi
        echo "--- musl $arch: skipped, not installed: $tool"
        continue
    fi
    tree=build-musl-$arch
    echo "--- musl $arch: build"
    cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/musl-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DQUORLINK_WERROR=ON >/dev/null
    rm -f "$tree/quorLinkd" "$tree/quorLinkd-check"  # relinked, so that their sizes are printed and checked
    cmake --build "$tree" -j "$jobs" --target quorLinkd quorLinkd-check | grep 'static and stripped' |
        sed "s/^-- /  $arch /"

    # The build has checked the sizes; this checks what was built.
    for program in quorLinkd quorLinkd-check; do
        description=$(file -b "$tree/$program")
        size=$(stat -c %s "$tree/$program")
        if [[ $description != *"${machine[$arch]}"* || $description != *"statically linked"* ||
              $description != *stripped* || $description == *"not stripped"* ]]; then
            echo "musl $arch: $program is not a stripped static ${machine[$arch]} executable: $description" >&2
            exit 1
        fi
        if ((size > ${limit_kib[$program]} * 1024)); then
            echo "musl $arch: $program is $size bytes, over ${limit_kib[$program]} KiB" >&2
            exit 1
        fi
        # Nothing of glibc may have been linked in.
        if strings "$tree/$program" | grep -q 'GLIBC_'; then
            echo "musl $arch: glibc symbols in $program" >&2
            exit 1
        fi
        # The daemon runs all the time; the check tool, run by hand once in a
        # while, may compute with floats (its figures are only printed).
        if [[ $arch == mips* ]]; then
            users=$(fpu_users "$tree" "$program")
            echo "  $arch $program: floating point instructions in: ${users:-nothing}"
            [[ $program == quorLinkd ]] || continue
            for function in $users; do
                if [[ " $fpu_allowed " != *" $function "* ]]; then
                    echo "musl $arch: $program has floating point instructions in $function" >&2
                    exit 1
                fi
            done
        fi
    done

    # The packages for routers.
    rm -f "$tree"/*.tar.gz "$tree"/*.deb
    cmake --build "$tree" --target router-tarballs >/dev/null
    if [[ -z ${no_deb[$arch]:-} ]] && command -v dpkg-deb >/dev/null; then
        (cd "$tree" && cpack -G DEB >/dev/null)
    fi
    # dpkg -s shows the package's version: it must name the musl build, so
    # that it is told apart from the glibc build's package.
    for deb in "$tree"/*.deb; do
        [ -e "$deb" ] || continue
        version=$(dpkg-deb -f "$deb" Version)
        if [[ $version != *+musl ]]; then
            echo "musl $arch: $(basename "$deb") has version $version, which does not name the musl build" >&2
            exit 1
        fi
    done
    for package in "$tree"/*.tar.gz "$tree"/*.deb; do
        [ -e "$package" ] || continue
        echo "  $arch $(basename "$package"): $(stat -c %s "$package") bytes"
        # The README's table of the router builds' packages names each one.
        if ! grep -qF "\`$(basename "$package")\`" README.md; then
            echo "musl $arch: README.md does not name $(basename "$package")" >&2
            exit 1
        fi
    done
    built+=("$arch")
done

if [[ ${MUSL_E2E:-1} == 0 ]]; then
    echo "--- musl: passed (end-to-end suites left out)"
    exit 0
fi
if [[ $EUID != 0 ]]; then
    echo "--- musl: end-to-end suites skipped: they run only as root"
    echo "--- musl: passed"
    exit 0
fi
# The suites that run against each build: every one, but for mipsel, which
# runs the BusyBox userland run alone. The mipsel build is the mips one but
# for its byte order: what the suites could show of it, MIPS's own system
# call, signal and errno numbers and struct layouts, they show under
# qemu-mips, and a 32-bit little-endian musl build under qemu-arm; its own
# binary is then booted on the router-VM stage's mipsel boards, one of them
# without an FPU.
declare -A e2e_labels=([mipsel]='router')
# The suites mostly wait (for pauses, restarts, time limits): under an
# emulator they use a fraction of the CPUs, so three at a time run per CPU.
e2e_jobs=${MUSL_E2E_JOBS:-$((jobs * 3))}
e2e_tree=build-musl-e2e
echo "--- musl: native build of the end-to-end suites ($e2e_tree)"
cmake -S . -B "$e2e_tree" -DCMAKE_BUILD_TYPE=Release -DQUORLINK_WERROR=ON >/dev/null
cmake --build "$e2e_tree" -j "$jobs" >/dev/null
failed=()
# One run of the suites against a build.
run_suites() {  # arch, emulator, labels, what, log
    local arch=$1 runner=$2 labels=$3 what=$4 log=build-musl-$1/$5
    echo "--- musl $arch: end-to-end suites${what:+ $what}"
    if ! (cd "$e2e_tree" && QUORLINK_E2E_DAEMON="$PWD/../build-musl-$arch/quorLinkd" \
          QUORLINK_E2E_CHECK="$PWD/../build-musl-$arch/quorLinkd-check" QUORLINK_E2E_EMULATOR="$runner" \
          ctest -j "$e2e_jobs" --timeout 600 --output-on-failure -L "$labels" \
                -E '^reliability\.(soak|valgrind)\.' > "../$log" 2>&1); then
        grep -E '\*\*\*|Failed' "$log" | head -20 >&2
        failed+=("$arch")
    fi
    grep -E 'tests passed' "$log" | sed "s/^/  $arch /"
}
for arch in "${built[@]}"; do
    runner=${emulator[$arch]}
    if [[ -n $runner ]] && ! command -v "$runner" >/dev/null; then
        if [[ ${CI:-} == true ]]; then
            echo "musl $arch: not installed: $runner" >&2
            exit 1
        fi
        echo "--- musl $arch: end-to-end suites skipped, not installed: $runner"
        continue
    fi
    if [[ $arch == mips ]]; then
        # The daemon on a core without an FPU (a 24Kc), the check tool, which
        # computes with floats, on the emulator's default CPU: qemu-user
        # emulates no FPU there, so a floating point instruction that the
        # daemon ran anywhere in the suites would end it with SIGILL. The
        # BusyBox userland run binds its own /usr/bin, where this wrapper's
        # emulator is not: it runs under the plain one. The wrapper lives
        # where every user may run it (a test runs the check as uid 65534),
        # not in the build tree, which may sit under a directory only root
        # may enter.
        # It is a static program of the build machine's, in /var/tmp:
        # tests that give the daemon a /bin/sh of their own or a private /tmp
        # must not take its emulator away from it.
        wrapper_dir=$(mktemp -d /var/tmp/quorlink-24kc.XXXXXX)
        trap 'rm -rf "$wrapper_dir"' EXIT
        chmod 755 "$wrapper_dir"
        wrapper=$wrapper_dir/qemu-$arch-24kc
        cat > "$wrapper_dir/wrapper.c" <<'WRAPPER'
#include <string.h>
#include <unistd.h>
/* Runs the daemon (a program named quorLinkd) under the emulator with
   -cpu 24Kc, anything else under its default CPU. */
int main(int argc, char **argv) {
    static char cpu_option[] = "-cpu", cpu[] = "24Kc", emulator[] = EMULATOR;
    char *words[argc + 3];
    int n = 0;
    words[n++] = emulator;
    const size_t length = argc > 1 ? strlen(argv[1]) : 0;
    if (length >= 10 && strcmp(argv[1] + length - 10, "/quorLinkd") == 0) {
        words[n++] = cpu_option;
        words[n++] = cpu;
    }
    for (int i = 1; i < argc; ++i) words[n++] = argv[i];
    words[n] = NULL;
    execv(emulator, words);
    return 127;
}
WRAPPER
        # Its emulator beside it: a test that binds a /usr/bin of its own
        # keeps it all the same.
        cp "$(command -v "$runner")" "$wrapper_dir/$runner"
        gcc -static -O2 -Wall -Wextra -Werror -DEMULATOR="\"$wrapper_dir/$runner\"" \
            -o "$wrapper" "$wrapper_dir/wrapper.c"
        chmod 755 "$wrapper"
        run_suites "$arch" "$wrapper" 'e2e|watch|reliability' "the daemon under $runner -cpu 24Kc" e2e-24kc.log
        run_suites "$arch" "$runner" 'router' "under $runner" e2e.log
    else
        run_suites "$arch" "$runner" "${e2e_labels[$arch]:-e2e|watch|reliability|router}" \
            "${e2e_labels[$arch]:+labelled ${e2e_labels[$arch]} }${runner:+under $runner}" e2e.log
    fi
done
if ((${#failed[@]})); then
    echo "musl: end-to-end suites failed for ${failed[*]}; logs in build-musl-CPU/e2e*.log" >&2
    exit 1
fi
echo "--- musl: passed"
