#pragma once
// How large the client draws: by the desktop's own scale setting, fractional factors kept, and
// never so large that the fixed-size windows (550x900 main, 600x700 answer) leave the screen.

#include <QCoreApplication>
#include <QGuiApplication>

namespace tavrix {

// Qt's settings shared by the client and tavrix-overlay. On Wayland Qt takes the compositor's
// scale itself; on X11 Qt 5 would scale by the monitor's physical DPI, rounded, so the factor
// comes from apply_high_dpi_settings() instead.
inline void apply_qt_high_dpi_policy(bool wayland)
{
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always scales and always uses high-DPI pixmaps: both attributes are gone there.
    if (wayland)
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#else
    (void)wayland;
#endif
}

// The scale at which both windows fit into an available area of width x height device pixels:
// desired when they fit, else the largest that fits, but never below 1.
double fitting_scale(double desired, int available_width, int available_height);

// Before the application object, after the display platform is chosen. On X11 the factor is
// QT_SCALE_FACTOR when the user set it, else Xft.dpi / 96, else 1; QT_SCREEN_SCALE_FACTORS, when
// set, is left to Qt.
void apply_high_dpi_settings();
// Once the application object exists: puts back the user's own QT_SCALE_FACTOR and QT_FONT_DPI,
// so programs the client starts do not inherit the client's choice.
void restore_high_dpi_environment();

} // namespace tavrix
