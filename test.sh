#!/usr/bin/env bash
# Builds the daemon and runs its tests, phase by phase:
#
#   plain   g++, Release, warnings are errors: every test (unit, end to end,
#           watcher, reliability with the soak and valgrind, packaging)
#   clang   clang++, warnings are errors: the unit tests
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer: every test but the
#           soak, valgrind and the packaging tests
#   tsan    ThreadSanitizer: the same
#   then each stage in tests/stages/ (packaging, cross builds, fuzzing, ...),
#   which skips itself when its tools are not installed (outside CI).
#
#   ./test.sh          everything
#   ./test.sh quick    the plain build, its unit tests and the end-to-end tests
#                      without the slow ones (about a minute): the loop to run
#                      while working
#   ./test.sh plain    the plain phase alone
#
# Every phase runs even when one before it failed. Each prints one line
# (passed, failed or skipped and why, with its time), and the run ends with
# "N passed, N failed" and a non-zero status if any phase failed. Each phase's
# output is also kept in build-logs/PHASE.log.
#
# End-to-end tests need root (they run the daemon in private mount
# namespaces); as another user they are reported as skipped.
set -uo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
what=${1:-all}
case "$what" in all|quick|plain) ;; *) echo "usage: $0 [quick|plain]" >&2; exit 2 ;; esac

# Status 77 from a phase means "skipped"; its last line of output says why.
SKIPPED=77
logs=build-logs
mkdir -p "$logs"
summary=()
passed=0
failed=0

phase() {  # name, command...
    local name=$1; shift
    local log="$logs/$name.log" started=$SECONDS rc
    echo "=== $name"
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    local took=$((SECONDS - started))
    local line
    if [ "$rc" = 0 ]; then
        line="$name: passed ($took s)"
        passed=$((passed + 1))
    elif [ "$rc" = "$SKIPPED" ]; then
        line="$name: skipped: $(grep -v '^[[:space:]]*$' "$log" | tail -n 1) ($took s)"
    else
        line="$name: failed, exit $rc ($took s; output in $log)"
        failed=$((failed + 1))
    fi
    echo "=== $line"
    summary+=("$line")
}

build() {  # name, cmake options...
    local name=$1; shift
    cmake -S . -B "build-test-$name" -DQUORLINK_WERROR=ON "$@" >/dev/null &&
        cmake --build "build-test-$name" -j "$jobs"
}

run_ctest() {  # name, ctest options...
    local name=$1; shift
    (cd "build-test-$name" && ctest -j "$jobs" --output-on-failure --timeout 600 "$@")
}

# The soak and valgrind measure the plain build; under a sanitizer's runtime
# memory grows by design and valgrind cannot run. The packaging tests prove
# the scripts and packages, which are the same whatever the daemon was built
# with; they run in the plain phase and the packaging stage.
plain_only='^reliability\.(soak|valgrind)\.'

plain_phase() { build plain -DCMAKE_BUILD_TYPE=Release && run_ctest plain; }
quick_phase() { build plain -DCMAKE_BUILD_TYPE=Release && run_ctest plain -L 'unit|e2e|watch|reliability|router' -LE slow; }
clang_phase() { CXX=clang++ CC=clang build clang && run_ctest clang -L unit; }
asan_phase() {
    build asan -DQUORLINK_SANITIZE=address,undefined &&
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest asan -E "$plain_only" -LE packaging
}
tsan_phase() {
    build tsan -DQUORLINK_SANITIZE=thread -DQUORLINK_FORK_FOR_TSAN=ON &&
        TSAN_OPTIONS=halt_on_error=1 run_ctest tsan -E "$plain_only" -LE packaging
}

case "$what" in
    quick) phase quick quick_phase ;;
    plain) phase plain plain_phase ;;
    all)
        phase plain plain_phase
        phase clang clang_phase
        phase asan asan_phase
        phase tsan tsan_phase
        for stage in tests/stages/*.sh; do
            [ -e "$stage" ] || continue
            phase "$(basename "$stage" .sh)" bash "$stage"
        done
        ;;
esac

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
