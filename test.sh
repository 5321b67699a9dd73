#!/usr/bin/env bash
# Builds the daemon and runs every test: the plain build (g++, warnings are
# errors), a clang++ build, the AddressSanitizer + UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build, then the extra stages in tests/stages/
# (packaging, cross builds, fuzzing) when their tools are installed.
#
#   ./test.sh            everything
#   ./test.sh plain      only the plain build and its tests
#
# End-to-end tests need root (they run the daemon in private mount
# namespaces); as another user they are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
what=${1:-all}

run_build() {  # name, cmake options...
    local name=$1; shift
    echo "=== build: $name"
    cmake -S . -B "build-test-$name" -DQUORLINK_WERROR=ON "$@" >/dev/null
    cmake --build "build-test-$name" -j "$jobs"
}

run_tests() {  # name
    echo "=== tests: $1"
    (cd "build-test-$1" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

run_build plain
run_tests plain
[ "$what" = plain ] && exit 0

CXX=clang++ CC=clang run_build clang
run_build asan -DQUORLINK_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests asan
run_build tsan -DQUORLINK_SANITIZE=thread -DQUORLINK_FORK_FOR_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 run_tests tsan

for stage in tests/stages/*.sh; do
    [ -e "$stage" ] || continue
    echo "=== stage: $stage"
    bash "$stage"
done
echo "=== all tests passed"
