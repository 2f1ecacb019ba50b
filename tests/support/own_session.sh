#!/usr/bin/env bash
# Runs one test program in a session of its own: its own virtual X server (1920x1080, 24 bits, no
# TCP), its own home and its own runtime directory. Test programs then neither take each other's
# keyboard focus or typed keys nor share a browser profile or a token file, and ctest may run
# several side by side.
#
#   own_session.sh PROGRAM [ARGUMENTS...]
#
# The exit status is the program's. Ending this script, however it ends (ctest's time limit kills
# it), ends the program and the server with it: both get the parent-death signal.
set -u

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tavrix-session-XXXXXX")" || exit 125
mkdir -m 700 "$scratch/home" "$scratch/runtime" || exit 125
server=0
program=0
finish() {
    [ "$program" -gt 0 ] && kill -TERM "$program" 2>/dev/null
    [ "$server" -gt 0 ] && kill -TERM "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$scratch"
}
trap 'finish; exit 143' TERM INT HUP

# Xvfb picks a free display number and writes it to fd 3 once it accepts clients. It does not reset
# when its last client leaves: a bare server refuses connections while it resets, so a program
# that opens and closes its connections case by case would race it.
setpriv --pdeathsig TERM -- Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
for _ in $(seq 1 200); do
    [ -s "$scratch/display" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
done
number="$(tr -dc 0-9 <"$scratch/display")"
if [ -z "$number" ]; then
    echo "own_session.sh: Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    finish
    exit 125
fi

env -u WAYLAND_DISPLAY -u XAUTHORITY -u DBUS_SESSION_BUS_ADDRESS DISPLAY=":$number" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    setpriv --pdeathsig TERM -- "$@" &
program=$!
wait "$program"
status=$?
program=0
finish
exit "$status"
