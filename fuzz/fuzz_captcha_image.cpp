// The captcha picture as the window shows it: the "image" member's text, strictly Base64
// decoded, loaded as a picture in whatever format the bytes are, scaled into the 100x40 label.
// These are the steps of MainWindow::show_captcha_result, which has no widget-free entry point.
//
// Input: the "image" member's text.

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdlib>

#include "fuzz_support.h"

using namespace tavrix::fuzz;

namespace {
constexpr int MAX_SIDE = 4096;  // as MAX_CAPTCHA_SIDE in account/account_session.cpp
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
    QByteArray bytes = *decoded;
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    const QSize declared = reader.size();
    if (!declared.isValid() || (declared.width() <= MAX_SIDE && declared.height() <= MAX_SIDE)) {
        const QImage image = reader.read();
        // The window refuses a picture beyond MAX_SIDE a side; decoding one first costs the GUI
        // thread seconds and hundreds of megabytes, from a few bytes of answer.
        expect(image.width() <= MAX_SIDE && image.height() <= MAX_SIDE,
               "captcha decoded beyond the size the window accepts",
               "declared " + std::to_string(declared.width()) + "x" + std::to_string(declared.height()) +
                   ", decoded " + std::to_string(image.width()) + "x" + std::to_string(image.height()));
        if (!image.isNull())
            picture = QPixmap::fromImage(image).scaled(100, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    expect(picture.isNull() || (picture.width() <= 100 && picture.height() <= 40), "captcha fits its label",
           std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
    return 0;
}
