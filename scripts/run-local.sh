#!/usr/bin/env bash
# Installs what is missing, starts the local answer service on https://127.0.0.1:8443/api,
# builds the client against it and starts the client. Only the client, its automation module,
# tavrix-overlay (where layer-shell-qt is installed) and the service are built: no tests.
source "$(dirname "$0")/common.sh"
install_packages run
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
