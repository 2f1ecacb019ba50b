// The captcha picture as the window shows it: the "image" member's text, strictly Base64
// decoded, loaded as a picture in whatever format the bytes are, scaled into the 100x40 label.
// These are the steps of MainWindow::show_captcha_result, which has no widget-free entry point.
//
// Input: the "image" member's text.

#include <QByteArray>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdlib>

#include "fuzz_support.h"

using namespace tavrix::fuzz;

namespace {
constexpr qint64 MAX_PIXELS = 2048 * 2048;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A pixmap needs a GUI application; the offscreen platform needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "fuzz_captcha_image";
    static char *argv[] = {name, nullptr};
    static QGuiApplication *app = new QGuiApplication(argc, argv);
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return 0;
    QPixmap picture;
    picture.loadFromData(*decoded);
    if (picture.isNull())
        return 0;
    // The label shows 100x40; a picture many times that size costs the GUI thread seconds and
    // hundreds of megabytes to decode and scale, from a few bytes of answer.
    expect(qint64(picture.width()) * picture.height() <= MAX_PIXELS, "captcha decoded far beyond any captcha size",
           std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
    const QPixmap shown = picture.scaled(100, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    expect(shown.isNull() || (shown.width() <= 100 && shown.height() <= 40), "captcha fits its label",
           std::to_string(shown.width()) + "x" + std::to_string(shown.height()));
    return 0;
}
