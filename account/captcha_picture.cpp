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
    if (bytes.size() < 10)
        return false;
    const auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(bytes[i])); };
    return fits(QSize(byte(6) | byte(7) << 8, byte(8) | byte(9) << 8));
}

// The formats a captcha comes in, by their signatures. Qt would otherwise try every installed
// image plugin on the bytes: an icon reports the size of its directory entry (at most 256) and
// then decodes the PNG inside it at whatever size that has, and an SVG is parsed as soon as its
// size is asked for and opens the files its <image> elements name.
QByteArray format_of(const QByteArray &bytes)
{
    if (bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)))
        return "png";
    if (bytes.startsWith(QByteArray("\xff\xd8\xff", 3)))
        return "jpeg";
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return "gif";
    return QByteArray();
}

} // namespace

QImage read_captcha_picture(const QByteArray &bytes)
{
    const QByteArray format = format_of(bytes);
    if (format.isEmpty() || (format == "gif" && !gif_screen_fits(bytes)))
        return QImage();
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    const QSize declared = reader.size();
    if (!declared.isValid() || !fits(declared))
        return QImage();
    const QImage image = reader.read();
    return fits(image.size()) ? image : QImage();
}

} // namespace tavrix
