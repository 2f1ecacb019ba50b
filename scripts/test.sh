#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test on a virtual X server.
source "$(dirname "$0")/common.sh"
install_packages
# The test build talks to the local answer service that the end-to-end tests start on a fixed
# loopback port; its CA is made on the first start in the build tree.
BUILD="$TAVRIX_ROOT/build-test"
build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_API_BASE="https://127.0.0.1:18443/api" -DTAVRIX_CA_FILE="$BUILD/e2e-service/ca.pem" \
    -DTAVRIX_TEST_TIME_SCALE=1
cd "$BUILD"
# Each test's time limit comes from the build (tests/CMakeLists.txt).
# Tests make their own temporary homes where they need one; give the run a clean one too.
export HOME="${TAVRIX_TEST_HOME:-$(mktemp -d)}"
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    ctest --output-on-failure "$@"
