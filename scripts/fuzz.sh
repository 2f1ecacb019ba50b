#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, AddressSanitizer + UBSan) and runs each one
# for the given number of seconds, one job at a time.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# Inputs under fuzz/regressions/<target>/ are replayed first. Seeds come from fuzz/corpus/<target>/
# and are never written to; what the runs learn is kept in build-fuzz/corpus/<target>/, and
# whatever fails lands in build-fuzz/artifacts/<target>/. Exit status: non-zero when a regression
# input or a run crashed, leaked, ran out of memory or hung.
source "$(dirname "$0")/common.sh"
# clang with its sanitizer and libFuzzer runtimes, besides what the client builds with.
TAVRIX_PACKAGES+=(clang libclang-rt-14-dev)
install_packages

SECONDS_EACH="${1:-60}"
[ $# -gt 0 ] && shift
case "$SECONDS_EACH" in
    ''|*[!0-9]*) echo "usage: $0 [seconds per target] [target...]" >&2; exit 2 ;;
esac

BUILD="$TAVRIX_ROOT/build-fuzz"
FUZZ="$TAVRIX_ROOT/fuzz"
if [ $# -gt 0 ]; then
    TARGETS=("$@")
else
    TARGETS=()
    for source in "$FUZZ"/fuzz_*.cpp; do TARGETS+=("$(basename "$source" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S "$TAVRIX_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_BUILD_FUZZERS=ON -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_LOCAL_SERVICE=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}" -j"${TAVRIX_JOBS:-$(nproc)}"

# Undefined behaviour counts as a crash; leaks are checked after every input that leaves memory
# behind; the leak suppressions cover system libraries only.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$FUZZ/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The captcha target runs Qt's offscreen platform, which wants a runtime directory.
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"

# failures DIR: how many inputs libFuzzer saved there for a crash, leak, memory blow-up or hang.
failures() {
    find "$1" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' \) | wc -l
}

STATUS=0
COMMON=(-rss_limit_mb=2048 -timeout=25 -print_final_stats=1)
for target in "${TARGETS[@]}"; do
    binary="$BUILD/bin/$target"
    artifacts="$BUILD/artifacts/$target"
    corpus="$BUILD/corpus/$target"
    mkdir -p "$artifacts" "$corpus"
    dict=()
    limits=()
    case "$target" in
        # The largest accepted captcha takes 64 MB; any larger allocation is a picture decoded
        # before its size was checked.
        fuzz_captcha_image) limits=(-malloc_limit_mb=128) ;;
        *) dict=(-dict="$FUZZ/json.dict") ;;
    esac

    regressions="$FUZZ/regressions/$target"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        echo "== $target: replaying $(ls "$regressions" | wc -l) regression input(s)"
        for input in "$regressions"/*; do
            if ! "$binary" "${COMMON[@]}" "${limits[@]}" -runs=1 -artifact_prefix="$artifacts/regression-" "$input" \
                    >"$artifacts/$(basename "$input").log" 2>&1; then
                echo "   FAILS: $input (log: $artifacts/$(basename "$input").log)"
                grep -m2 -E "fuzz check failed|ERROR: |SUMMARY: " "$artifacts/$(basename "$input").log" | sed 's/^/   /'
                STATUS=1
            fi
        done
    fi

    before=$(failures "$artifacts")
    echo "== $target: fuzzing for $SECONDS_EACH s"
    rc=0
    "$binary" "${COMMON[@]}" "${limits[@]}" "${dict[@]}" -max_total_time="$SECONDS_EACH" -artifact_prefix="$artifacts/" \
        "$corpus" "$FUZZ/corpus/$target" >"$artifacts/run.log" 2>&1 || rc=$?
    after=$(failures "$artifacts")
    grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)|^#[0-9]+ +DONE" "$artifacts/run.log" \
        | sed 's/^/   /' || true
    if [ "$rc" -ne 0 ] || [ "$after" -gt "$before" ]; then
        echo "   FAILED (exit $rc), see $artifacts/run.log"
        grep -m3 -E "fuzz check failed|ERROR: |SUMMARY: |Test unit written" "$artifacts/run.log" | sed 's/^/   /'
        STATUS=1
    fi
done
exit $STATUS
