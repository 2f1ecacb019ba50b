#!/usr/bin/env bash
# Builds the whole project under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan) and
# under ThreadSanitizer (build-tsan), runs every test on a virtual X server and sums up what the
# sanitizers reported, child processes (the client, the local service, the shims) included.
#
#   scripts/sanitizers.sh [asan|tsan|all] [extra ctest arguments...]
#
# Every sanitizer report lands in <build>/sanitizer-logs/<kind>.<pid>; the summary names the
# first frame of each report that lies in our sources. Exit status: non-zero when a test failed
# or any report was written.
source "$(dirname "$0")/common.sh"
install_packages

MODE="${1:-all}"
[ $# -gt 0 ] && shift
case "$MODE" in
    asan|tsan|all) ;;
    *) echo "usage: $0 [asan|tsan|all] [ctest arguments...]" >&2; exit 2 ;;
esac

JOBS="${TAVRIX_JOBS:-$(nproc)}"
SUPP_DIR="$TAVRIX_ROOT/fuzz"
STATUS=0
# Both sanitizer builds run the tests several times slower than the plain build: every wall-clock
# bound a test asserts, and each test's time limit, is stretched by this factor (an integer).
TIME_SCALE="${TAVRIX_TEST_TIME_SCALE:-4}"

# configure_and_build DIR FLAGS
configure_and_build() {
    local dir="$1" flags="$2"
    # The same service wiring as scripts/test.sh, so the end-to-end ring runs here too.
    # -O1 keeps the runs bearable while leaving stacks readable; Debug keeps Q_ASSERT on.
    cmake -S "$TAVRIX_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-O1 -fno-omit-frame-pointer $flags" -DTAVRIX_TEST_TIME_SCALE="$TIME_SCALE" \
        -DTAVRIX_API_BASE="https://127.0.0.1:18443/api" -DTAVRIX_CA_FILE="$dir/e2e-service/ca.pem"
    # Keep going past a target that does not build, so that every test that does still runs;
    # the failed build still fails the run.
    if ! cmake --build "$dir" -j"$JOBS" -- -k 0; then
        echo "== build in $dir failed; running the tests that were built"
        STATUS=1
    fi
}

# summarize LOGDIR: each process log with its reports and the first frames in our own sources.
summarize() {
    local logs="$1" files=0 reports=0 file n
    local pattern="WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: "
    shopt -s nullglob
    for file in "$logs"/*; do
        [ -s "$file" ] || continue
        files=$((files + 1))
        n=$(grep -cE "$pattern" "$file" || true)
        reports=$((reports + n))
        echo "--- $(basename "$file"): $n report(s)"
        grep -E "SUMMARY: |runtime error: " "$file" | sort | uniq -c | sed 's/^/    /' || true
        # Frames look like "#3 0x... in func /work/main/service/api_client.cpp:42" (ASan) or
        # "#0 func /work/main/recharge/x.cpp:45 (binary+0x...)" (TSan); build trees hold only moc
        # output, so they count as ours too.
        grep -E "^ *#[0-9]+ .* $TAVRIX_ROOT/[^ ]+:[0-9]+" "$file" | sort -u | head -n 6 | sed 's/^/    /' || true
    done
    shopt -u nullglob
    echo "$reports sanitizer report(s) in $files process log(s) under $logs"
    [ "$files" -eq 0 ]
}

# run_tests DIR LABEL: ctest on a virtual X server with the sanitizer options already exported.
# Each test's time limit comes from the build: 900 s times the time scale.
run_tests() {
    local dir="$1" label="$2" start=$SECONDS rc=0
    shift 2
    # Every test program has a virtual X server and a home of its own (tests/support/own_session.sh).
    # No tests at all (a build without them) fails the run.
    (cd "$dir" && ctest -j"${TAVRIX_TEST_JOBS:-2}" --output-on-failure --no-tests=error "$@") 2>&1 |
        tee "$dir/sanitizer-logs.ctest.txt" || rc=$?
    echo "== $label: ctest exit $rc, $((SECONDS - start)) s"
    [ "$rc" -eq 0 ] || STATUS=1
    summarize "$dir/sanitizer-logs" || STATUS=1
}

if [ "$MODE" = asan ] || [ "$MODE" = all ]; then
    BUILD="$TAVRIX_ROOT/build-asan"
    start=$SECONDS
    configure_and_build "$BUILD" "-fsanitize=address,undefined"
    echo "== asan: build $((SECONDS - start)) s"
    rm -rf "$BUILD/sanitizer-logs" && mkdir -p "$BUILD/sanitizer-logs"
    (
        # No strict_string_checks: libxkbcommon-x11 hands strndup() names that are not
        # NUL-terminated, which that check reports in every program that opens a window.
        # Every process keeps its libraries loaded to the end (tests/support/keep_modules.c): what
        # Mesa's GL driver, unloaded early, leaves behind would otherwise be a nameless report. The
        # preloaded library comes before the sanitizer runtime, which is told not to mind.
        cc -shared -fPIC -O2 -o "$BUILD/keep-modules.so" "$TAVRIX_ROOT/tests/support/keep_modules.c"
        export LD_PRELOAD="$BUILD/keep-modules.so"
        export ASAN_OPTIONS="detect_leaks=1:log_path=$BUILD/sanitizer-logs/asan:log_exe_name=1:detect_stack_use_after_return=1:check_initialization_order=1:verify_asan_link_order=0"
        export LSAN_OPTIONS="suppressions=$SUPP_DIR/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="print_stacktrace=1:log_path=$BUILD/sanitizer-logs/ubsan:log_exe_name=1"
        run_tests "$BUILD" asan "$@"
        exit $STATUS
    ) || STATUS=1
fi

if [ "$MODE" = tsan ] || [ "$MODE" = all ]; then
    BUILD="$TAVRIX_ROOT/build-tsan"
    start=$SECONDS
    configure_and_build "$BUILD" "-fsanitize=thread"
    echo "== tsan: build $((SECONDS - start)) s"
    rm -rf "$BUILD/sanitizer-logs" && mkdir -p "$BUILD/sanitizer-logs"
    (
        # Qt, GLib and D-Bus are not built with ThreadSanitizer: their own memory accesses are
        # invisible to it anyway, and the ones it sees through libc calls made from inside them
        # (memcpy, free, pthread_cond_destroy) lack the ordering their futex-based locks give.
        # Only accesses from our instrumented code are judged.
        export TSAN_OPTIONS="suppressions=$SUPP_DIR/tsan.supp:log_path=$BUILD/sanitizer-logs/tsan:log_exe_name=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:history_size=4:print_suppressions=0"
        run_tests "$BUILD" tsan "$@"
        exit $STATUS
    ) || STATUS=1
fi

exit $STATUS
