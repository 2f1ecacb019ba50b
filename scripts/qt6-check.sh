#!/usr/bin/env bash
# Builds the whole tree with Qt 6 beside the usual Qt 5 build and runs the unit tests there.
# Options after the script name go to ctest (e.g. -R unit_browser_control).
source "$(dirname "$0")/common.sh"
install_packages qt6
BUILD="$TAVRIX_ROOT/build-qt6"
build "$BUILD" -DTAVRIX_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_API_BASE="https://127.0.0.1:18443/api" -DTAVRIX_CA_FILE="$BUILD/e2e-service/ca.pem" \
    -DTAVRIX_TEST_TIME_SCALE=1
cd "$BUILD"
grep -q '^TAVRIX_QT_MAJOR:STRING=6$' CMakeCache.txt || { echo "not a Qt 6 build" >&2; exit 1; }
ctest -j"${TAVRIX_TEST_JOBS:-2}" -L unit --output-on-failure "$@"
