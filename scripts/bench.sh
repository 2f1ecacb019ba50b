#!/usr/bin/env bash
# Performance figures of the client, each measured beside a reference in the same run, on a
# virtual X server, against the local answer service on 127.0.0.1:18643:
#   1. Shift+Q typed in the automated browser to the answer overlay mapped (minus the client's
#      fixed 1 s settle wait), against the X RECORD listener mapping a bare window;
#   2. reading the current tab's text (10 KB, 1 MB, 5 MB, and real documentation pages of several
#      sizes: Python's Sphinx documentation from Debian's python3-doc, with its own stylesheets and
#      scripts) through the automation module, against puppeteer-core on the same Chromium;
#   3. exec to main window mapped, and the client's memory idle and logged in, against a bare
#      Qt 5 QMainWindow program and, fairer, the same window drawing the login page's Chinese
#      texts (the CJK font costs any Chinese Qt program the same);
#   4. the answer flow's four HTTPS exchanges through ApiClient, against one fresh curl request;
#   5. CPU used while idle and logged in, without and with the loop;
#   6. the longest the main window takes to answer a desktop's "are you alive" (_NET_WM_PING) while
#      one Shift+Q runs against a service that holds every response back 2 s (with --compare, the
#      compared build beside ours: the figure before and after a change);
#   7. the text of a 20-page PDF through the PDF reader module, against `pdftotext`, and the text
#      of a 1920x1080 view through the picture reader module, against the `tesseract` program,
#      on the same files (made by Chromium from bench/reader_inputs.js).
# Prints a markdown table (median per figure) and notes the machine.
#
#   bash scripts/bench.sh [--quick] [--runs N] [--idle-seconds S] [--no-install] [--no-build]
#                              [--build-dir DIR] [--parts LIST] [--compare BIN_DIR]
#
# --quick: 3 runs per figure and 10 s CPU windows (a check that everything works; the documented
# figures use the defaults: 9 runs, 60 s). The build lands in build-bench/, puppeteer-core in
# build-bench/bench-node/, the raw measurements in build-bench/bench-results/ (report.md there is
# the table).
# --parts: a comma-separated choice of start, memory, idle, hotkey, loop, gap, api, pages, readers (default: all);
# e.g. --parts start,memory,idle measures only the start, the footprint and the idle CPU.
# --compare: BIN_DIR holds the tavrix program (and its automation module) of another build made
# for the same service address, e.g. a copy of bin/ taken before a change; that client is measured
# beside ours, in the same runs, for the start, memory and idle figures ("compared build" rows),
# and its automation module reads the same pages in the same rounds for the page-text figures
# (loaded by this build's reader program: the module's interface must be the same).

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

RUNS=9
IDLE_SECONDS=60
BUILD_DIR="$TAVRIX_ROOT/build-bench"
INSTALL=1
BUILD=1
PARTS="start,memory,idle,hotkey,loop,gap,api,pages,readers"
COMPARE=""
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) RUNS=3; IDLE_SECONDS=10 ;;
        --runs) RUNS="$2"; shift ;;
        --idle-seconds) IDLE_SECONDS="$2"; shift ;;
        --no-install) INSTALL=0 ;;
        --no-build) BUILD=0 ;;
        --build-dir) BUILD_DIR="$(realpath -m "$2")"; shift ;;
        --parts) PARTS="$2"; shift ;;
        --compare) COMPARE="$(realpath "$2")"; shift ;;
        -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

part() { [[ ",$PARTS," == *",$1,"* ]]; }

PORT=18643                       # the benchmark's own service port, apart from the test runs'
BIN="$BUILD_DIR/bin"
SERVICE_DIR="$BUILD_DIR/bench-service"
CA="$SERVICE_DIR/ca.pem"
NODE_DIR="$BUILD_DIR/bench-node"
RUN="$BUILD_DIR/bench-run"
RES="$BUILD_DIR/bench-results"
API="https://127.0.0.1:$PORT/api"
MAIN_TITLE="Tavrix-Linux版本"
OVERLAY_TITLE="答案结果"
# Real pages nobody here wrote: Python's documentation as Debian ships it (Sphinx, with its own
# stylesheets and scripts), from a few KB to a few hundred KB of text, and two pages that open a
# dialog while they load, which the benchmark must skip rather than hang on.
DOCS_DIR=/usr/share/doc/python3.11/html
DOC_PAGES=/docs/tutorial/appetite.html,/docs/library/index.html,/docs/tutorial/introduction.html
DOC_PAGES+=,/docs/library/functions.html,/docs/library/os.html,/docs/library/stdtypes.html
DOC_PAGES+=,/dialog/alert,/dialog/print
PUPPETEER_VERSION="$(sed -n 's/.*"puppeteer-core": *"\([^"]*\)".*/\1/p' "$TAVRIX_ROOT/bench/package.json")"

# ---------------------------------------------------------------------------------------------
# Packages, build, puppeteer-core.

if [ "$INSTALL" = 1 ]; then
    TAVRIX_PACKAGES+=(hyperfine curl procps python3-doc)
    command -v node >/dev/null 2>&1 || TAVRIX_PACKAGES+=(nodejs)
    command -v npm >/dev/null 2>&1 || TAVRIX_PACKAGES+=(npm)
    install_packages
fi

if [ "$BUILD" = 1 ]; then
    cmake -S "$TAVRIX_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_BUILD_BENCH=ON \
          -DTAVRIX_API_BASE="$API" -DTAVRIX_CA_FILE="$CA"
    case "$PARTS" in
        pages) TARGETS=(tavrix-bench-pagetext) ;;
        readers) TARGETS=(tavrix-bench-readers) ;;
        *) TARGETS=(tavrix-bench) ;;
    esac
    cmake --build "$BUILD_DIR" --target "${TARGETS[@]}" -j"$(nproc)"
fi

if part pages; then
    mkdir -p "$NODE_DIR"
    installed="$(node -p "try { require('$NODE_DIR/node_modules/puppeteer-core/package.json').version } catch (e) { '' }")"
    if [ "$installed" != "$PUPPETEER_VERSION" ]; then
        cp "$TAVRIX_ROOT/bench/package.json" "$NODE_DIR/package.json"
        (cd "$NODE_DIR" && npm install --no-audit --no-fund --loglevel=error)
    fi
fi

# ---------------------------------------------------------------------------------------------
# Helpers.

PIDS_TO_END=()
cleanup() {
    local pid
    for pid in "${PIDS_TO_END[@]}"; do end_tree "$pid"; done
}
trap cleanup EXIT

# The process and everything below it, children first listed last.
descendants() {
    local child
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}

# Ends a process we started and all it started, politely first.
end_tree() {
    local pid="$1" tree
    kill -0 "$pid" 2>/dev/null || return 0
    tree="$(descendants "$pid")"
    kill -TERM "$pid" $tree 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" $tree 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Waits (bounded) for a line starting with $2 in file $1; prints the line.
wait_line() {
    local file="$1" prefix="$2" limit="${3:-30}" line
    for _ in $(seq $((limit * 10))); do
        line="$(grep -m1 "^$prefix" "$file" 2>/dev/null || true)"
        if [ -n "$line" ]; then echo "$line"; return 0; fi
        sleep 0.1
    done
    echo "no '$prefix' in $file after ${limit}s:" >&2
    cat "$file" >&2 || true
    return 1
}

control() {  # control METHOD PATH [JSON]
    curl -sS --fail --max-time 10 --cacert "$CA" -X "$1" -H 'Content-Type: application/json' \
         ${3:+-d "$3"} "https://127.0.0.1:$PORT/_test$2"
}

json_member() {  # json_member NAME < json
    node -e "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const v=JSON.parse(s)['$1'];console.log(typeof v==='object'?JSON.stringify(v):v)})"
}

# utime+stime of a process in clock ticks.
cpu_ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

tree_ticks() {
    local total=0 pid
    for pid in "$@"; do total=$((total + $(cpu_ticks "$pid"))); done
    echo "$total"
}

# Per-thread ticks of a process: "tid name ticks" lines.
thread_ticks() {
    local task
    for task in /proc/"$1"/task/*; do
        awk -v tid="${task##*/}" '{ match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2);
                                    sub(/^.*\) /, ""); print tid, name, $12 + $13 }' "$task/stat" 2>/dev/null
    done
}

pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# Where a process's memory is: resident and proportional kB per mapped file (anonymous memory,
# heap and stacks under their bracketed names), largest first.
memory_map() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) }
         /^Rss:/ { rss[name] += $2 } /^Pss:/ { pss[name] += $2 }
         END { for (n in rss) printf "%8d %8d  %s\n", rss[n], pss[n], n }' "/proc/$1/smaps" 2>/dev/null |
        sort -rn | { echo "  RSS kB   PSS kB  mapping"; head -n 30; }
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# Environment of a client run in its own directories: the token file lives in work/, the
# automated browser's profile under data/.
client_env() {
    env -u WAYLAND_DISPLAY HOME="$RUN/home" XDG_RUNTIME_DIR="$RUN/runtime" XDG_DATA_HOME="$RUN/data" XDG_CONFIG_HOME="$RUN/home/.config" \
        XDG_CACHE_HOME="$RUN/home/.cache" "$@"
}

issue_token() {
    control POST /token "{\"phone\": \"13800000000\"}" | json_member token
}

# ---------------------------------------------------------------------------------------------
# The stage: virtual X server, answer service, page server.

rm -rf "$RUN" "$RES"
mkdir -p "$RUN/work" "$RUN/home" "$RUN/data" "$RUN/runtime" "$RES" "$SERVICE_DIR"
chmod 700 "$RUN/runtime"
export XDG_RUNTIME_DIR="$RUN/runtime"

Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$RUN/display" >"$RUN/xvfb.log" 2>&1 &
PIDS_TO_END+=($!)
for _ in $(seq 100); do [ -s "$RUN/display" ] && break; sleep 0.1; done
[ -s "$RUN/display" ] || { echo "Xvfb did not start" >&2; cat "$RUN/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$RUN/display")"

# A desktop session has a session bus; without one every Qt program would start a bus of its own
# (dbus-launch) while it starts, which no user's desktop pays.
dbus-daemon --session --fork --nopidfile --print-address=6 --print-pid=7 6>"$RUN/dbus.address" 7>"$RUN/dbus.pid"
PIDS_TO_END+=("$(head -n1 "$RUN/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$RUN/dbus.address")"

NEEDS_SERVICE=0  # the answer service serves every figure but the page text and the readers
for p in start memory idle hotkey loop gap api; do part "$p" && NEEDS_SERVICE=1; done
if [ "$NEEDS_SERVICE" = 1 ]; then
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    echo "port $PORT is in use: another benchmark run?" >&2
    exit 1
fi
"$BIN/tavrix-local-service" --port "$PORT" --test-control --state-dir "$SERVICE_DIR" >"$RUN/service.log" 2>&1 &
PIDS_TO_END+=($!)
wait_line "$RUN/service.log" READY 30 >/dev/null
control POST /coins '{"phone": "13800000000", "coins": 1000000}' >/dev/null
fi

node "$TAVRIX_ROOT/bench/serve-pages.js" --docs "$DOCS_DIR" >"$RUN/pages.log" 2>&1 &
PIDS_TO_END+=($!)
PAGES_PORT="$(wait_line "$RUN/pages.log" READY 30 | awk '{ print $2 }')"
PAGES="http://127.0.0.1:$PAGES_PORT"

# ---------------------------------------------------------------------------------------------
# The machine.

{
    echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores," \
         "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)," \
         "$( . /etc/os-release && echo "$PRETTY_NAME")."
    echo "Chromium: $(/usr/bin/chromium --version 2>/dev/null | head -n1); Qt $(qmake -query QT_VERSION 2>/dev/null || echo 5);" \
         "puppeteer-core $PUPPETEER_VERSION; node $(node --version); curl $(curl --version | head -n1 | awk '{ print $2 }')."
    echo "Build: RelWithDebInfo; Xvfb 1920x1080x24, no window manager; $RUNS runs per figure, CPU windows of ${IDLE_SECONDS} s."
    echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)."
} >"$RES/machine.md"
echo 1000 >"$RES/settle_ms"
cat "$RES/machine.md"

# ---------------------------------------------------------------------------------------------
# 3. Start: exec to main window mapped, bare and ours taken in turn.

TOKEN=""
[ "$NEEDS_SERVICE" = 0 ] || TOKEN="$(issue_token)"
if part start; then
echo "== start time"
for i in $(seq "$RUNS"); do
    read -r ms pid < <("$BIN/tavrix-bench-x11" start --title tavrix-bench-bare --log "$RUN/bare.log" --timeout 30 -- "$BIN/tavrix-bench-bare")
    echo "$ms" >>"$RES/start.bare"; end_tree "$pid"
    read -r ms pid < <("$BIN/tavrix-bench-x11" start --title tavrix-bench-bare-cjk --log "$RUN/bare.log" --timeout 30 -- "$BIN/tavrix-bench-bare" --cjk)
    echo "$ms" >>"$RES/start.bare_cjk"; end_tree "$pid"
    rm -f "$RUN/work/token.txt"
    read -r ms pid < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/client.log" --timeout 60 -- "$BIN/tavrix")
    echo "$ms" >>"$RES/start.ours"; end_tree "$pid"
    if [ -n "$COMPARE" ]; then
        read -r ms pid < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/compare.log" --timeout 60 -- "$COMPARE/tavrix")
        echo "$ms" >>"$RES/start.compare"; end_tree "$pid"
        echo "  run $i: compared build $ms ms"
    fi
    echo "  run $i: bare $(tail -n1 "$RES/start.bare") ms, bare with Chinese text $(tail -n1 "$RES/start.bare_cjk") ms, client $(tail -n1 "$RES/start.ours") ms"
done
# With a saved login the construction logs in and starts the browser.
for i in $(seq "$RUNS"); do
    printf '%s' "$TOKEN" >"$RUN/work/token.txt"
    read -r ms pid < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/client.log" --timeout 60 -- "$BIN/tavrix")
    echo "$ms" >>"$RES/start.ours_token"
    echo "  run $i: client with a saved login $ms ms"
    end_tree "$pid"
    if [ -n "$COMPARE" ]; then
        read -r ms pid < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/compare.log" --timeout 60 -- "$COMPARE/tavrix")
        echo "$ms" >>"$RES/start.compare_token"; end_tree "$pid"
        echo "  run $i: compared build with a saved login $ms ms"
    fi
done
fi

# ---------------------------------------------------------------------------------------------
# One logged-in client for memory, idle CPU, the hotkey and the loop; a bare window beside it.

if part memory || part idle || part hotkey || part loop || part gap; then
echo "== logged-in client"
printf '%s' "$TOKEN" >"$RUN/work/token.txt"
read -r ms CLIENT < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/client.log" --timeout 60 -- "$BIN/tavrix")
PIDS_TO_END+=("$CLIENT")
"$BIN/tavrix-bench-x11" wait-window --class chromium --timeout 60 >/dev/null
sleep 2  # the new browser window activates itself once more after mapping
# The question page, typed into the browser's address bar as a user would.
BROWSER_WINDOW="$("$BIN/tavrix-bench-x11" wait-window --class chromium --timeout 10)"
xdotool windowfocus --sync "$BROWSER_WINDOW" key ctrl+l
xdotool type --delay 10 "$PAGES/question"
xdotool key Return
"$BIN/tavrix-bench-x11" wait-window --class chromium --title-contains "Bench题目" --timeout 30 >/dev/null
read -r ms BARE < <("$BIN/tavrix-bench-x11" start --title tavrix-bench-bare --log "$RUN/bare.log" --timeout 30 -- "$BIN/tavrix-bench-bare")
PIDS_TO_END+=("$BARE")
read -r ms BARE_CJK < <("$BIN/tavrix-bench-x11" start --title tavrix-bench-bare-cjk --log "$RUN/bare.log" --timeout 30 -- "$BIN/tavrix-bench-bare" --cjk)
PIDS_TO_END+=("$BARE_CJK")
COMPARE_CLIENT=""
if [ -n "$COMPARE" ] && { part memory || part idle; }; then
    # Its browser finds the profile in use and takes a temporary one.
    read -r ms COMPARE_CLIENT < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/compare.log" --timeout 60 -- "$COMPARE/tavrix")
    PIDS_TO_END+=("$COMPARE_CLIENT")
fi
sleep 5

browser_pids() {
    local pid
    for pid in $(descendants "$CLIENT"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = chromium ] && echo "$pid"
    done
}

if part memory; then
echo "== memory"
c_rss=(); c_pss=(); b_rss=(); b_pss=(); f_rss=(); f_pss=(); x_rss=(); x_pss=(); w_pss=0; w_rss=0; w_count=0
for _ in 1 2 3; do
    c_rss+=("$(rss_kb "$CLIENT")"); c_pss+=("$(pss_kb "$CLIENT")")
    b_rss+=("$(rss_kb "$BARE")"); b_pss+=("$(pss_kb "$BARE")")
    f_rss+=("$(rss_kb "$BARE_CJK")"); f_pss+=("$(pss_kb "$BARE_CJK")")
    if [ -n "$COMPARE_CLIENT" ]; then
        x_rss+=("$(rss_kb "$COMPARE_CLIENT")"); x_pss+=("$(pss_kb "$COMPARE_CLIENT")")
    fi
    sleep 1
done
for pid in $(browser_pids); do
    w_pss=$((w_pss + $(pss_kb "$pid"))); w_rss=$((w_rss + $(rss_kb "$pid"))); w_count=$((w_count + 1))
done
memory_map "$CLIENT" >"$RES/memory-map.client.txt"
memory_map "$BARE" >"$RES/memory-map.bare.txt"
memory_map "$BARE_CJK" >"$RES/memory-map.bare-cjk.txt"
mid() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
cat >"$RES/memory.json" <<EOF
{"client_rss_kb": $(mid "${c_rss[@]}"), "client_pss_kb": $(mid "${c_pss[@]}"),
 "bare_rss_kb": $(mid "${b_rss[@]}"), "bare_pss_kb": $(mid "${b_pss[@]}"),
 "bare_cjk_rss_kb": $(mid "${f_rss[@]}"), "bare_cjk_pss_kb": $(mid "${f_pss[@]}"),
 "compare_rss_kb": $([ ${#x_rss[@]} -gt 0 ] && mid "${x_rss[@]}" || echo 0), "compare_pss_kb": $([ ${#x_pss[@]} -gt 0 ] && mid "${x_pss[@]}" || echo 0),
 "browser_processes": $w_count, "browser_pss_kb": $w_pss, "browser_rss_kb": $w_rss}
EOF
cat "$RES/memory.json"
fi

CLK_TCK="$(getconf CLK_TCK)"
ms_of() { echo $(( $1 * 1000 / CLK_TCK )); }
if part idle; then
echo "== idle CPU, ${IDLE_SECONDS} s"
thread_ticks "$CLIENT" >"$RUN/threads.before"
x0=0; x1=0
if [ -n "$COMPARE_CLIENT" ]; then thread_ticks "$COMPARE_CLIENT" >"$RUN/compare-threads.before"; x0="$(cpu_ticks "$COMPARE_CLIENT")"; fi
c0="$(cpu_ticks "$CLIENT")"; b0="$(cpu_ticks "$BARE")"; f0="$(cpu_ticks "$BARE_CJK")"; w0="$(tree_ticks $(browser_pids))"
sleep "$IDLE_SECONDS"
c1="$(cpu_ticks "$CLIENT")"; b1="$(cpu_ticks "$BARE")"; f1="$(cpu_ticks "$BARE_CJK")"; w1="$(tree_ticks $(browser_pids))"
thread_ticks "$CLIENT" >"$RUN/threads.after"
if [ -n "$COMPARE_CLIENT" ]; then thread_ticks "$COMPARE_CLIENT" >"$RUN/compare-threads.after"; x1="$(cpu_ticks "$COMPARE_CLIENT")"; fi
# "GUI thread 123 (tavrix) 10 ms, thread 130 (QXcbEventQueue) 20 ms": each thread that used CPU.
threads_used() {
    awk 'NR == FNR { before[$1] = $NF; next }
         { used = $NF - before[$1]; if (used > 0) printf "%s%s %s (%s) %d ms", sep, ($1 == pid ? "GUI thread" : "thread"), $1, $2, used * 1000 / tck; if (used > 0) sep = ", " }' \
        tck="$CLK_TCK" pid="$1" "$2" "$3"
}
IDLE_THREADS="$(threads_used "$CLIENT" "$RUN/threads.before" "$RUN/threads.after")"
COMPARE_THREADS=""
[ -n "$COMPARE_CLIENT" ] && COMPARE_THREADS="$(threads_used "$COMPARE_CLIENT" "$RUN/compare-threads.before" "$RUN/compare-threads.after")"
cat >"$RES/idle.json" <<EOF
{"seconds": $IDLE_SECONDS, "clk_tck": $CLK_TCK,
 "idle_client_ms": $(ms_of $((c1 - c0))), "idle_bare_ms": $(ms_of $((b1 - b0))), "idle_bare_cjk_ms": $(ms_of $((f1 - f0))),
 "idle_browser_ms": $(ms_of $((w1 - w0))), "idle_threads": "$IDLE_THREADS",
 "compared": $([ -n "$COMPARE_CLIENT" ] && echo true || echo false), "idle_compare_ms": $(ms_of $((x1 - x0))), "compare_threads": "$COMPARE_THREADS"}
EOF
cat "$RES/idle.json"
fi
# The compared client would answer the hotkeys too.
[ -n "$COMPARE_CLIENT" ] && end_tree "$COMPARE_CLIENT"

if part hotkey; then
echo "== hotkey"
"$BIN/tavrix-bench-x11" hotkey --pid "$CLIENT" --title "$OVERLAY_TITLE" --runs "$RUNS" --gap-ms 1500 \
    --focus-class chromium --timeout 30 | tee "$RES/hotkey.ours"
fi

if part loop; then
echo "== loop, ${IDLE_SECONDS} s"
control POST /requests/clear "{}" >/dev/null
c2="$(cpu_ticks "$CLIENT")"; w2="$(tree_ticks $(browser_pids))"
"$BIN/tavrix-bench-x11" keys --focus-class chromium Shift_L l
sleep "$IDLE_SECONDS"
c3="$(cpu_ticks "$CLIENT")"; w3="$(tree_ticks $(browser_pids))"
"$BIN/tavrix-bench-x11" keys --focus-class chromium Shift_L l
LOOP_PASSES="$(control GET /requests | node -e "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>
    console.log(JSON.parse(s).requests.filter(r=>r.path==='/api/get-answer').length))")"
cat >"$RES/loop.json" <<EOF
{"seconds": $IDLE_SECONDS, "loop_client_ms": $(ms_of $((c3 - c2))), "loop_browser_ms": $(ms_of $((w3 - w2))),
 "loop_passes": ${LOOP_PASSES:-0}}
EOF
cat "$RES/loop.json"
fi
if part gap; then
echo "== longest GUI gap during one Shift+Q, service delayed 2 s"
# Every answer of the service (balance, answer, download, balance) comes 2 s late.
control POST /fault '{"path": "/*", "kind": "stall", "seconds": 2, "times": -1}' >/dev/null
gap_of() {
    local run
    for ((run = 0; run < RUNS; run++)); do
        "$BIN/tavrix-bench-x11" gap --pid "$1" --title "$MAIN_TITLE" --focus-class chromium --seconds 10 --timeout 30
        sleep 1
    done
}
gap_of "$CLIENT" | tee "$RES/gap.ours"
control POST /faults/clear "{}" >/dev/null
fi
end_tree "$CLIENT"

if part gap && [ -n "$COMPARE" ]; then
echo "== longest GUI gap, compared build"
read -r ms COMPARE_CLIENT < <(cd "$RUN/work" && client_env "$BIN/tavrix-bench-x11" start --title "$MAIN_TITLE" --log "$RUN/compare.log" --timeout 60 -- "$COMPARE/tavrix")
PIDS_TO_END+=("$COMPARE_CLIENT")
"$BIN/tavrix-bench-x11" wait-window --class chromium --timeout 60 >/dev/null
sleep 2
BROWSER_WINDOW="$("$BIN/tavrix-bench-x11" wait-window --class chromium --timeout 10)"
xdotool windowfocus --sync "$BROWSER_WINDOW" key ctrl+l
xdotool type --delay 10 "$PAGES/question"
xdotool key Return
"$BIN/tavrix-bench-x11" wait-window --class chromium --title-contains "Bench题目" --timeout 30 >/dev/null
control POST /fault '{"path": "/*", "kind": "stall", "seconds": 2, "times": -1}' >/dev/null
gap_of "$COMPARE_CLIENT" | tee "$RES/gap.compare"
control POST /faults/clear "{}" >/dev/null
end_tree "$COMPARE_CLIENT"
fi

if part hotkey; then
echo "== hotkey reference"
"$BIN/tavrix-bench-key-peer" >"$RUN/key-peer.log" 2>&1 &
PEER=$!
PIDS_TO_END+=("$PEER")
wait_line "$RUN/key-peer.log" READY 30 >/dev/null
"$BIN/tavrix-bench-x11" hotkey --pid "$PEER" --title tavrix-bench-key-peer --runs "$RUNS" --gap-ms 1500 --timeout 30 \
    | tee "$RES/hotkey.peer"
end_tree "$PEER"
fi
end_tree "$BARE"
end_tree "$BARE_CJK"
fi

# ---------------------------------------------------------------------------------------------
# 4. The answer flow's exchanges, and one fresh curl request.

if part api; then
echo "== service exchanges"
printf '%s' "$TOKEN" >"$RUN/bench-token.txt"
"$BIN/tavrix-bench-api" --base "$API" --ca "$CA" --token-file "$RUN/bench-token.txt" --runs "$((RUNS * 2))" \
    >"$RES/api.json"
cat "$RES/api.json"
hyperfine -N --style basic --warmup 3 --runs "$((RUNS * 2))" --export-json "$RES/curl.json" \
    "curl -sS -o /dev/null --fail --cacert $CA -H 'Authorization: Bearer $TOKEN' $API/user-info" >/dev/null
fi

# ---------------------------------------------------------------------------------------------
# 2. Page text.

if part pages; then
echo "== page text"
# Both readers without the session bus: with it, each Chromium asked the desktop portal, whose
# backend here keeps failing to start without a desktop, and with --parts pages (no earlier
# figure had warmed the bus) our first page never answered within a minute.
COMPARE_READER=()
if [ -n "$COMPARE" ]; then
    # The reader program loads the module beside it: a copy of ours beside the compared module.
    mkdir -p "$RUN/compare-pagetext"
    cp "$BIN/tavrix-bench-pagetext" "$COMPARE/libtavrix_automation.so" "$RUN/compare-pagetext/"
    COMPARE_READER=(--compare "$RUN/compare-pagetext/tavrix-bench-pagetext")
fi
(cd "$RUN" && env -u DBUS_SESSION_BUS_ADDRESS HOME="$RUN/home" NODE_PATH="$NODE_DIR/node_modules" \
    node "$TAVRIX_ROOT/bench/pagetext.js" --ours "$BIN/tavrix-bench-pagetext" --base "$PAGES" --runs "$RUNS" \
         --pages "$DOC_PAGES" --profile-root "$RUN" "${COMPARE_READER[@]}") >"$RES/pagetext.json"
fi

# ---------------------------------------------------------------------------------------------
# 6. PDF and picture readers, beside pdftotext and tesseract on the same files.

if part readers; then
echo "== PDF and picture readers"
mkdir -p "$RUN/readers"
node "$TAVRIX_ROOT/bench/reader_inputs.js" "$RUN/readers"
chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer --user-data-dir="$RUN/readers/profile" \
    --print-to-pdf="$RUN/readers/paper.pdf" "file://$RUN/readers/paper.html" >/dev/null 2>&1
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1920,1080 \
    --user-data-dir="$RUN/readers/profile" --screenshot="$RUN/readers/view.png" "file://$RUN/readers/view.html" \
    >/dev/null 2>&1
pdfinfo "$RUN/readers/paper.pdf" | grep -E '^Pages:' >"$RES/readers_inputs.txt"
file "$RUN/readers/view.png" >>"$RES/readers_inputs.txt"
"$BIN/tavrix-bench-readers" --pdf "$RUN/readers/paper.pdf" --runs "$RUNS" >"$RES/readers_pdf.json"
"$BIN/tavrix-bench-readers" --picture "$RUN/readers/view.png" --runs "$RUNS" --text >"$RES/readers_picture.json" 2>/dev/null
hyperfine -N --style basic --warmup 1 --runs "$RUNS" --export-json "$RES/pdftotext.json" \
    "pdftotext -enc UTF-8 $RUN/readers/paper.pdf $RUN/readers/paper.txt" >/dev/null
hyperfine -N --style basic --warmup 1 --runs "$RUNS" --export-json "$RES/tesseract.json" \
    "tesseract $RUN/readers/view.png $RUN/readers/view -l chi_sim+eng" >/dev/null 2>&1
# The program as the picture reader runs it: OpenMP held to one thread.
hyperfine -N --style basic --warmup 1 --runs "$RUNS" --export-json "$RES/tesseract_one_thread.json" \
    "env OMP_THREAD_LIMIT=1 tesseract $RUN/readers/view.png $RUN/readers/view -l chi_sim+eng" >/dev/null 2>&1
cat "$RES/readers_pdf.json"
fi

echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)." >>"$RES/machine.md"

# ---------------------------------------------------------------------------------------------

node "$TAVRIX_ROOT/bench/report.js" "$RES" | tee "$RES/report.md"
