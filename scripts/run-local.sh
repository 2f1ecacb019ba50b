#!/usr/bin/env bash
# Installs what is missing, starts the local answer service on https://127.0.0.1:8443/api,
# builds the client against it and starts the client.
source "$(dirname "$0")/common.sh"
install_packages
PORT="${TAVRIX_LOCAL_PORT:-8443}"
STATE="${XDG_DATA_HOME:-$HOME/.local/share}/tavrix-local-service"
build "$TAVRIX_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_API_BASE="https://127.0.0.1:$PORT/api" -DTAVRIX_CA_FILE="$STATE/ca.pem"

"$TAVRIX_ROOT/build/bin/tavrix-local-service" --port "$PORT" --state-dir "$STATE" &
SERVICE=$!
trap 'kill $SERVICE 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -f "$STATE/ca.pem" ] && break; sleep 0.1; done
sleep 0.5
# The client keeps token.txt in its working directory.
mkdir -p "$STATE/client"
cd "$STATE/client"
"$TAVRIX_ROOT/build/bin/tavrix" "$@"
