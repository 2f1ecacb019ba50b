#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test on a virtual X server.
source "$(dirname "$0")/common.sh"
install_packages
build "$TAVRIX_ROOT/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$TAVRIX_ROOT/build-test"
# Tests make their own temporary homes where they need one; give the run a clean one too.
export HOME="${TAVRIX_TEST_HOME:-$(mktemp -d)}"
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    ctest --output-on-failure --timeout 900 "$@"
