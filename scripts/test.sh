#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test on a virtual X server.
source "$(dirname "$0")/common.sh"
install_packages
# The test build talks to the local answer service that the end-to-end tests start on a fixed
# loopback port; its CA is made on the first start in the build tree.
BUILD="$TAVRIX_ROOT/build-test"
build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_API_BASE="https://127.0.0.1:18443/api" -DTAVRIX_CA_FILE="$BUILD/e2e-service/ca.pem" \
    -DTAVRIX_TEST_TIME_SCALE=1 -DTAVRIX_WARNINGS_AS_ERRORS=ON
cd "$BUILD"
# Each test's time limit comes from the build (tests/CMakeLists.txt). Each test program runs on a
# virtual X server with a home of its own (tests/support/own_session.sh), so two run side by side:
# most of a test's time is spent waiting on a browser, a service or a limit, not on the processor.
# A build without tests (or a filter that matches none) is a failure, not an empty pass.
ctest -j"${TAVRIX_TEST_JOBS:-2}" --output-on-failure --no-tests=error "$@"
