#!/usr/bin/env bash
# Fuzzing stage: builds the libFuzzer targets in fuzz/ with clang
# (AddressSanitizer + UndefinedBehaviorSanitizer) and runs each one for a
# bounded time, starting from its seed corpus and from any kept crash input.
# Any finding (a crash, a sanitizer report, a model mismatch, a leak, a
# timeout) fails the stage; the input is left under build-test-fuzz/findings/.
#
#   tests/stages/fuzz.sh            60 s per target
#   FUZZ_SECONDS=600 tests/stages/fuzz.sh
#
# Without clang and its fuzzer runtime (Debian: clang, libclang-rt-14-dev) the
# stage says so and is skipped, except under CI, where .ci/packages-fuzz.txt
# installs them and a missing tool is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
build=build-test-fuzz
targets=(settings_file probe_line probe_output proc_readers)

skip() {
    if [ "${CI:-}" = true ]; then
        echo "fuzz: $1 (required under CI)" >&2
        exit 1
    fi
    echo "fuzz: skipped: $1"
    exit 77  # test.sh reports this as skipped
}
command -v clang++ >/dev/null || skip "clang++ is not installed"
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' >"$probe_dir/t.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/t.cpp" -o "$probe_dir/t" 2>/dev/null ||
    skip "clang++ cannot link -fsanitize=fuzzer (the compiler-rt runtime is missing)"

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

# The settings reader needs inputs well past its 16 KiB line buffer; the probe
# looks at 127 bytes, but its reader must also cope with output past a pipe's
# 64 KiB buffer.
max_len() {
    case $1 in
        settings_file) echo 40000 ;;
        probe_line) echo 1024 ;;
        probe_output) echo 70000 ;;
        proc_readers) echo 20000 ;;
    esac
}
dict() {
    case $1 in
        settings_file) echo fuzz/settings_file.dict ;;
        *) echo fuzz/probe.dict ;;
    esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
    # libFuzzer adds what it finds to the first directory: a scratch copy, so
    # the committed seeds stay as they are.
    rm -rf "$build/corpus/$t" "$build/findings/$t"
    mkdir -p "$build/corpus/$t" "$build/findings/$t"
    inputs=("fuzz/corpus/$t")
    [ -d "fuzz/crashes/$t" ] && inputs+=("fuzz/crashes/$t")
    # -print_funcs=0: naming a newly covered function starts the sanitizer's
    # symbolizer as a child of the fuzzer, which the probe's target would
    # then find and report as a child the probe left behind.
    "$build/fuzz_$t" "$build/corpus/$t" "${inputs[@]}" \
        -max_total_time="$seconds" -max_len="$(max_len "$t")" -dict="$(dict "$t")" \
        -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0 \
        -artifact_prefix="$build/findings/$t/" >"$build/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz: $t: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$') runs in ${seconds} s)"
    else
        failed=1
        echo "fuzz: $t: FINDING" >&2
        grep -E -A25 '==[0-9]+==ERROR|disagrees|^probe:|slot|deadly signal|timeout' "$build/$t.log" | head -60 >&2 || true
        for input in "$build/findings/$t"/*; do
            [ -e "$input" ] || continue
            echo "fuzz: $t: input kept at $input; as hex:" >&2
            od -An -tx1 -v "$input" | head -20 >&2
        done
    fi
done
[ "$failed" = 0 ] || { echo "fuzz: failed; full logs in $build/*.log" >&2; exit 1; }
echo "fuzz: all targets ran ${seconds} s without a finding"
