#!/usr/bin/env bash
# Installs what is missing, starts the local answer service on https://127.0.0.1:8443/api,
# builds the client against it and starts the client. Only the client, its automation module,
# tavrix-overlay and the service are built: no tests.
#
# Run it as yourself: only the package installation asks for root (through sudo). Started with
# sudo, it installs as root and then builds and runs everything as the user who called sudo.
source "$(dirname "$0")/common.sh"
install_packages run

if [ "$(id -u)" -eq 0 ]; then
    if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && id -u "$SUDO_USER" >/dev/null 2>&1; then
        # The browser the client starts would otherwise run as root, where Chromium has no
        # sandbox: every site's renderer would run unconfined with root's rights.
        user_uid="$(id -u "$SUDO_USER")"
        user_home="$(getent passwd "$SUDO_USER" | cut -d: -f6)"
        if ! runuser -u "$SUDO_USER" -- test -r "$TAVRIX_ROOT/CMakeLists.txt" -a -w "$TAVRIX_ROOT"; then
            echo "run-local.sh: $SUDO_USER cannot write $TAVRIX_ROOT; put the sources where $SUDO_USER can," >&2
            echo "  or run this script without sudo as their owner" >&2
            exit 1
        fi
        # An earlier run as root left a build folder the user cannot write.
        if [ -d "$TAVRIX_ROOT/build" ] && [ "$(stat -c %u "$TAVRIX_ROOT/build")" != "$user_uid" ] &&
            [ "$(stat -c %u "$TAVRIX_ROOT")" = "$user_uid" ]; then
            echo "run-local.sh: handing $TAVRIX_ROOT/build back to $SUDO_USER"
            chown -R "$SUDO_USER:" "$TAVRIX_ROOT/build"
        fi
        runtime_dir="${XDG_RUNTIME_DIR:-}"
        [ -n "$runtime_dir" ] && [ "$(stat -c %u "$runtime_dir" 2>/dev/null)" = "$user_uid" ] ||
            runtime_dir="/run/user/$user_uid"
        echo "run-local.sh: packages are installed; building and running as $SUDO_USER"
        # sudo keeps little of the caller's environment: the session's display, bus and runtime
        # folder are named again, the rest comes from the user's own account.
        session=(HOME="$user_home" USER="$SUDO_USER" LOGNAME="$SUDO_USER" XDG_RUNTIME_DIR="$runtime_dir")
        for name in DISPLAY XAUTHORITY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS TAVRIX_LOCAL_PORT TAVRIX_SERVICE_WAIT; do
            [ -n "${!name:-}" ] && session+=("$name=${!name}")
        done
        exec runuser -u "$SUDO_USER" -- env -u XDG_DATA_HOME -u SUDO_USER -u SUDO_UID -u SUDO_GID -u SUDO_COMMAND \
            "${session[@]}" bash "$TAVRIX_ROOT/scripts/run-local.sh" "$@"
    fi
    echo "run-local.sh: WARNING: running as root. The client then starts Chromium as root, where it" >&2
    echo "  cannot use its sandbox (--no-sandbox): every web page you open runs with root's rights," >&2
    echo "  and a single browser exploit owns the machine. Run this script as an ordinary user" >&2
    echo "  (it asks for root only to install packages), or start it with sudo from that user." >&2
fi

PORT="${TAVRIX_LOCAL_PORT:-8443}"
STATE="${XDG_DATA_HOME:-$HOME/.local/share}/tavrix-local-service"
# How long the service may take to make its CA and start listening.
READY_WAIT="${TAVRIX_SERVICE_WAIT:-30}"
build_targets "$TAVRIX_ROOT/build" "tavrix tavrix-local-service" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_LOCAL_SERVICE=ON \
    -DTAVRIX_API_BASE="https://127.0.0.1:$PORT/api" -DTAVRIX_CA_FILE="$STATE/ca.pem"

mkdir -p "$STATE"
SERVICE_LOG="$STATE/service.log"
"$TAVRIX_ROOT/build/bin/tavrix-local-service" --port "$PORT" --state-dir "$STATE" > "$SERVICE_LOG" 2>&1 &
SERVICE=$!
trap 'kill $SERVICE 2>/dev/null || true' EXIT
# It prints READY once its CA exists and it listens; the client must not start before that.
for _ in $(seq $((READY_WAIT * 10))); do
    grep -q '^READY ' "$SERVICE_LOG" && break
    kill -0 "$SERVICE" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^READY ' "$SERVICE_LOG"; then
    if kill -0 "$SERVICE" 2>/dev/null; then
        echo "run-local.sh: the local answer service did not say READY within $READY_WAIT s" >&2
    else
        echo "run-local.sh: the local answer service ended before it was ready (port $PORT in use?)" >&2
    fi
    echo "--- its output ($SERVICE_LOG):" >&2
    cat "$SERVICE_LOG" >&2
    exit 1
fi
cat "$SERVICE_LOG"
echo "(the service's further output goes to $SERVICE_LOG)"
# The client keeps token.txt in its working directory.
mkdir -p "$STATE/client"
cd "$STATE/client"
"$TAVRIX_ROOT/build/bin/tavrix" "$@"
