# Shared by the set-up scripts: package list, privilege helper, build.
set -euo pipefail

TAVRIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian 12 packages for building and running the client and the local answer service.
TAVRIX_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
    libx11-dev libxtst-dev libxtst6
    chromium xdg-utils fonts-noto-cjk ca-certificates
    qtwayland5 dbus libevdev-dev libxkbcommon-dev liblayershellqtinterface-dev layer-shell-qt
    # Reading a PDF in the tab (Poppler) and text drawn as a picture (Tesseract and its data).
    libpoppler-cpp-dev libtesseract-dev libleptonica-dev tesseract-ocr-chi-sim tesseract-ocr-eng
)
# Only the tests, benchmarks and checks need these: virtual displays, compositors, input and
# screenshot tools.
TAVRIX_TEST_PACKAGES=(
    xvfb xauth x11-utils x11-xkb-utils x11-xserver-utils xdotool imagemagick libnss3-tools
    # An X11 window manager that honours stacking: the answer window must stay above the browser.
    openbox
    weston sway swaybg grim wl-clipboard at-spi2-core
    # The compositors of KDE Plasma and GNOME (run headless, with Xwayland), KDE's shortcuts
    # portal and its backend: about 190 packages, 69 MiB to download.
    kwin-wayland mutter xwayland xdg-desktop-portal xdg-desktop-portal-kde
    # The command-line tools the PDF and picture readers are measured beside.
    poppler-utils tesseract-ocr
)
# A build with Qt 6 beside the Qt 5 one (scripts/qt6-check.sh); Debian 12 has no layer-shell-qt
# for Qt 6, so that build's tavrix-overlay has its X11 window only.
TAVRIX_QT6_PACKAGES=(qt6-base-dev qt6-5compat-dev qt6-wayland)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "Installing packages needs root and sudo is not installed; as root run:" >&2
        echo "  su -c 'bash -c \"source $TAVRIX_ROOT/scripts/common.sh && install_packages${TAVRIX_PACKAGE_SET:+ $TAVRIX_PACKAGE_SET}\"'" >&2
        exit 1
    fi
}

# install_packages [run|qt6]: with "run" only what building and running the client takes; with
# "qt6" Qt 6 as well.
install_packages() {
    local wanted=("${TAVRIX_PACKAGES[@]}") missing=()
    TAVRIX_PACKAGE_SET="${1:-}"
    [ "$TAVRIX_PACKAGE_SET" = run ] || wanted+=("${TAVRIX_TEST_PACKAGES[@]}")
    [ "$TAVRIX_PACKAGE_SET" != qt6 ] || wanted+=("${TAVRIX_QT6_PACKAGES[@]}")
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# build DIR [cmake options...]
build() {
    local dir="$1"; shift
    cmake -S "$TAVRIX_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j"$(nproc)"
}

# build_targets DIR "TARGET..." [cmake options...]: only the named targets and what they need.
build_targets() {
    local dir="$1" targets="$2"; shift 2
    cmake -S "$TAVRIX_ROOT" -B "$dir" -G Ninja "$@"
    # shellcheck disable=SC2086
    cmake --build "$dir" -j"$(nproc)" --target $targets
}
