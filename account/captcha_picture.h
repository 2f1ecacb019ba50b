#pragma once
// The captcha picture the service sends: PNG, JPEG or GIF bytes.

#include <QByteArray>
#include <QImage>

namespace tavrix {

// Larger sides are refused: a few bytes can declare a picture of millions of pixels.
inline constexpr int MAX_CAPTCHA_SIDE = 4096;

// The decoded picture, or a null image when the bytes are not a PNG, JPEG or GIF picture (told by
// their first bytes, and then read by that format's decoder alone), or declare one larger than
// MAX_CAPTCHA_SIDE a side (such a picture is refused before it is decoded).
QImage read_captcha_picture(const QByteArray &bytes);

} // namespace tavrix
