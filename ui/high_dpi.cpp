/*
 * Chooses one scale factor for the client on X11 and hands it to Qt through environment variables.
 * The wish comes from the user's variable or the desktop's font DPI, and fitting_scale reduces it
 * when the windows would not fit the screen. The previous values wait in two file-level objects
 * until restore_high_dpi_environment puts them back.
 */
#include "ui/high_dpi.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/desktop_scale.h"

namespace tavrix {

namespace {

constexpr double kTallestWindow = 900;  // the main window
constexpr double kWidestWindow = 600;   // the answer window
// The window manager's title bar and borders, drawn unscaled around the window.
constexpr double kFrameAllowance = 40;

// Remembers one variable, telling unset from set but empty. Restoring without a prior save does
// nothing, which covers the early return in apply_high_dpi_settings.
struct SavedVariable {
    bool saved = false;
    bool was_set = false;
    QByteArray value;

    void save(const char *name)
    {
        saved = true;
        was_set = qEnvironmentVariableIsSet(name);
        value = qgetenv(name);
    }
    void restore(const char *name) const
    {
        if (!saved)
            return;
        if (was_set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
};

SavedVariable saved_scale_factor;
SavedVariable saved_font_dpi;

// Unset, non-numeric, infinite, zero and negative values all count as no choice by the user.
std::optional<double> user_scale_factor()
{
    bool ok = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    if (!ok || !std::isfinite(factor) || factor <= 0)
        return std::nullopt;
    return factor;
}

} // namespace

double fitting_scale(double desired, int available_width, int available_height)
{
    if (available_width <= 0 || available_height <= 0)
        return desired;
    // For 1920x1040 the height allows (1040 - 40) / 900 = 1.111 and the width 3.2, so a desired 2
    // becomes 1.11.
    const double fits = std::min((available_height - kFrameAllowance) / kTallestWindow,
                                 available_width / kWidestWindow);
    if (desired <= fits)
        return desired;
    // Two decimals, rounded down, so the windows do fit.
    return std::max(1.0, std::floor(fits * 100) / 100);
}

void apply_high_dpi_settings()
{
    const bool wayland = qgetenv("QT_QPA_PLATFORM") == "wayland";
    apply_qt_high_dpi_policy(wayland);
    if (wayland || qEnvironmentVariableIsSet("QT_SCREEN_SCALE_FACTORS"))
        return;

    const std::optional<platform::X11DesktopMetrics> desktop = platform::read_x11_desktop_metrics();
    double desired = 1;
    if (const std::optional<double> user = user_scale_factor())
        desired = *user;
    else if (desktop && desktop->xft_dpi > 0)
        desired = desktop->xft_dpi / 96.0;
    // Without desktop metrics the screen size is unknown and the wish is used as it is. An Xft.dpi
    // of 144 asks for 1.5.
    const double factor =
        desktop ? fitting_scale(desired, desktop->available_width, desktop->available_height) : desired;

    // Both saves must precede the qputenv calls. A second run before restoring would save the
    // client's own values as the user's.
    saved_scale_factor.save("QT_SCALE_FACTOR");
    saved_font_dpi.save("QT_FONT_DPI");
    qputenv("QT_SCALE_FACTOR", QByteArray::number(factor, 'g', 4));
    // Qt would otherwise size text by Xft.dpi (or the physical DPI) on top of the factor.
    if (!saved_font_dpi.was_set)
        qputenv("QT_FONT_DPI", "96");
}

void restore_high_dpi_environment()
{
    saved_scale_factor.restore("QT_SCALE_FACTOR");
    saved_font_dpi.restore("QT_FONT_DPI");
}

} // namespace tavrix
