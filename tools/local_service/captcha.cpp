/*
 * Draws a short code as a noisy PNG and converts answer text, either re-encoding it in a named
 * charset or cutting it to a number of characters. The functions do not call one another; each
 * goes from a UTF-8 std::string through QString to a new std::string. Only the drawing takes a
 * lock.
 */
#include "captcha.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QString>
#include <QTextCodec>
#include <QTextEncoder>
#include <QVector>

#include <memory>
#include <mutex>

namespace local_service {

std::string captcha_png_base64(const std::string &code)
{
    // Font lookups are shared state inside Qt; one picture at a time keeps them consistent.
    static std::mutex draw_mutex;
    std::lock_guard<std::mutex> lock(draw_mutex);

    QRandomGenerator *rng = QRandomGenerator::global();
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(QColor(236, 240, 244));
    {
        // The inner scope ends the painter before the image is saved. The noise lines come first,
        // so the darker glyphs lie on top of them.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 6; ++i) {
            painter.setPen(QColor(rng->bounded(120, 200), rng->bounded(120, 200), rng->bounded(120, 200)));
            painter.drawLine(rng->bounded(120), rng->bounded(40), rng->bounded(120), rng->bounded(40));
        }
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(26);
        font.setBold(true);
        painter.setFont(font);
        const QString text = QString::fromStdString(code);
        for (int i = 0; i < text.size(); ++i) {
            painter.setPen(QColor(rng->bounded(20, 90), rng->bounded(20, 90), rng->bounded(60, 140)));
            // Each UTF-16 unit gets a box 27 pixels wide. The fourth spans 89 to 116 of the 120
            // pixels, so a fifth would be cut off at the edge.
            painter.drawText(QRect(8 + i * 27, 2 + rng->bounded(-3, 4), 27, 36), Qt::AlignCenter,
                             QString(text.at(i)));
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png.toBase64().toStdString();
}

std::string encode_text(const std::string &utf8, const char *charset)
{
    QTextCodec *codec = QTextCodec::codecForName(charset);
    const QString text = QString::fromStdString(utf8);
    // An unknown charset is no error: the text comes back as UTF-8.
    if (!codec)
        return text.toStdString();
    std::unique_ptr<QTextEncoder> encoder(codec->makeEncoder());
    return encoder->fromUnicode(text).toStdString();
}

std::string trimmed_prefix(const std::string &utf8, int max_chars)
{
    // Counting in UCS-4 keeps the cut from splitting a surrogate pair.
    const QVector<uint> points = QString::fromStdString(utf8).trimmed().toUcs4();
    const int n = std::min(max_chars, static_cast<int>(points.size()));
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), n).toStdString();
}

} // namespace local_service
