#pragma once
// What the desktop tests look for on a screenshot: the answer window's colours, the browser page's
// colour, and a wait for a compositor's screen to show something.

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QtTest>

#include <functional>

#include "test_run.h"
#include "wayland_compositor.h"

namespace tavrix::test {

// The answer window's title bar: its gradient runs from #4a90e2 to #3672b8.
inline bool title_blue(const QColor &c)
{
    return c.red() >= 40 && c.red() <= 90 && c.green() >= 100 && c.green() <= 160 && c.blue() >= 170;
}
// Its answer area and status bar.
inline bool light(const QColor &c) { return c.red() >= 235 && c.green() >= 235 && c.blue() >= 235; }

// The test pages' colour, which nothing of ours has: a test finds the page on screen by it.
inline const QColor kBrowserPage(0x00, 0xc0, 0x40);
inline bool browser_page(const QColor &c)
{
    return qAbs(c.red() - kBrowserPage.red()) <= 8 && qAbs(c.green() - kBrowserPage.green()) <= 8 &&
           qAbs(c.blue() - kBrowserPage.blue()) <= 8;
}

// A point well inside the page on a screenshot (an 8 px square of its colour there), away from
// the area left out; a null point where the page is not to be seen.
inline QPoint find_browser_page(const QImage &s, const QRect &left_out = QRect())
{
    for (int y = 40; y + 8 < s.height(); y += 16)
        for (int x = 8; x + 8 < s.width(); x += 16)
            if (!left_out.contains(x, y) && !left_out.contains(x + 8, y + 8) && browser_page(s.pixelColor(x, y)) &&
                browser_page(s.pixelColor(x + 8, y + 8)))
                return QPoint(x + 4, y + 4);
    return QPoint();
}

inline QString describe(const QColor &c) { return QString("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

// Screenshots of the compositor's output until drawn holds for one (true) or timeout_ms have
// passed or no screenshot could be taken (false, *why set for the latter); the last stays in *image.
inline bool screenshot_until(const HeadlessCompositor &compositor, const std::function<bool(const QImage &)> &drawn,
                             QImage *image, int timeout_ms, QString *why)
{
    QElapsedTimer timer;
    timer.start();
    do {
        if (!compositor.screenshot(image, why))
            return false;
        if (drawn(*image))
            return true;
        QTest::qWait(100);
    } while (timer.elapsed() < timeout_ms);
    return false;
}

} // namespace tavrix::test
