// The captcha picture as the window shows it: the "image" member's text, strictly Base64
// decoded, read by read_captcha_picture, scaled into the 100x40 label.
//
// Input: the "image" member's text.

#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include <cstdlib>

#include "account/captcha_picture.h"
#include "fuzz_support.h"

using namespace tavrix;
using namespace tavrix::fuzz;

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
    const QImage image = read_captcha_picture(*decoded);
    expect(image.width() <= MAX_CAPTCHA_SIDE && image.height() <= MAX_CAPTCHA_SIDE,
           "captcha accepted beyond its size limit",
           std::to_string(image.width()) + "x" + std::to_string(image.height()));
    QPixmap picture;
    if (!image.isNull())
        picture = QPixmap::fromImage(image).scaled(100, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    expect(picture.isNull() || (picture.width() <= 100 && picture.height() <= 40), "captcha fits its label",
           std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
    return 0;
}
