#include "account/captcha_picture.h"

#include <QBuffer>
#include <QImageReader>

namespace tavrix {

namespace {

bool fits(const QSize &size)
{
    return size.width() <= MAX_CAPTCHA_SIDE && size.height() <= MAX_CAPTCHA_SIDE;
}

// A GIF's decoder allocates its logical screen, which the reader's size() does not report: a
// 41-byte GIF can declare a 40965 x 3072 screen around a 4 x 3 frame.
bool gif_screen_fits(const QByteArray &bytes)
{
    if (bytes.size() < 10 || !bytes.startsWith("GIF8"))
        return true;
    const auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(bytes[i])); };
    return fits(QSize(byte(6) | byte(7) << 8, byte(8) | byte(9) << 8));
}

} // namespace

QImage read_captcha_picture(const QByteArray &bytes)
{
    if (!gif_screen_fits(bytes))
        return QImage();
    QByteArray data = bytes;
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    const QSize declared = reader.size();
    if (declared.isValid() && !fits(declared))
        return QImage();
    const QImage image = reader.read();
    return fits(image.size()) ? image : QImage();
}

} // namespace tavrix
