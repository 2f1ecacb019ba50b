#include "ui/untrusted_text.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QThread>

#include <algorithm>
#include <vector>

namespace tavrix {

namespace {

// A word as Qt's HTML parser reads a tag name, lower case; empty when it is written in a way
// this reader does not follow (quotes, entities, anything but ASCII letters and digits).
QString tag_word(const QString &text, int &pos)
{
    const int size = text.size();
    const int start = pos;
    while (pos < size) {
        const QChar c = text.at(pos);
        if (c == QLatin1Char('>') || c == QLatin1Char('<') || c == QLatin1Char('=') || c.isSpace() ||
            (c == QLatin1Char('/') && pos + 1 < size && text.at(pos + 1) == QLatin1Char('>')))
            break;
        ++pos;
    }
    QString word = text.mid(start, pos - start);
    for (const QChar c : word) {
        if (c.unicode() >= 128 || !c.isLetterOrNumber())
            return QString();
    }
    return word.toLower();
}

// Elements that never hold others in Qt's parser.
bool is_void(const QString &name)
{
    return name == QLatin1String("br") || name == QLatin1String("img") || name == QLatin1String("hr");
}

// Skips a tag's attributes the way Qt's parser reads them: words, "=", and quoted values that
// start a word. False when a "<" turns up inside the tag, which this reader does not follow.
bool skip_attributes(const QString &text, int &pos)
{
    const int size = text.size();
    while (pos < size) {
        const QChar c = text.at(pos);
        if (c.isSpace() || c == QLatin1Char('=')) {
            ++pos;
        } else if (c == QLatin1Char('>')) {
            ++pos;
            return true;
        } else if (c == QLatin1Char('<')) {
            return false;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const int close = text.indexOf(c, pos + 1);
            pos = close < 0 ? size : close + 1;
        } else {
            while (pos < size) {
                const QChar w = text.at(pos);
                if (w.isSpace() || w == QLatin1Char('>') || w == QLatin1Char('<') || w == QLatin1Char('='))
                    break;
                ++pos;
            }
        }
    }
    return true;
}

bool within_limits(const QString &text)
{
    std::vector<QString> open;  // an empty name matches no end tag
    int tables = 0;
    QString raw;                // inside <style> or <script>: only its own end tag closes
    const int size = text.size();
    int pos = 0;
    while (pos < size) {
        if (text.at(pos++) != QLatin1Char('<'))
            continue;
        while (pos < size && text.at(pos).isSpace())
            ++pos;
        if (QStringView(text).mid(pos).startsWith(QLatin1String("!--"))) {
            const int end = text.indexOf(QLatin1String("-->"), pos + 3);
            pos = end < 0 ? size : end + 3;
            continue;
        }
        if (pos < size && (text.at(pos) == QLatin1Char('!') || text.at(pos) == QLatin1Char('/'))) {
            const bool end_tag = text.at(pos) == QLatin1Char('/');
            ++pos;
            const QString name = end_tag ? tag_word(text, pos) : QString();
            const int gt = text.indexOf(QLatin1Char('>'), pos);
            pos = gt < 0 ? size : gt + 1;
            if (name.isEmpty() || (!raw.isEmpty() && name != raw))
                continue;
            raw.clear();
            // Qt closes the nearest element of that name and everything inside it; dropping
            // only that one keeps the count an upper bound.
            const auto found = std::find(open.rbegin(), open.rend(), name);
            if (found != open.rend())
                open.erase(std::next(found).base());
            if (name == QLatin1String("table") && tables > 0)
                --tables;
            continue;
        }
        const QString name = tag_word(text, pos);
        if (!skip_attributes(text, pos))
            return false;
        if (is_void(name))
            continue;
        open.push_back(name);
        if (name.isEmpty() || name == QLatin1String("table"))
            ++tables;
        if (raw.isEmpty() && (name == QLatin1String("style") || name == QLatin1String("script")))
            raw = name;
        if (int(open.size()) > MAX_MARKUP_DEPTH || tables > MAX_TABLE_DEPTH)
            return false;
    }
    return true;
}

bool names_resources(const InertTextDocument &document)
{
    if (document.resources_asked() > 0)
        return true;
    const QVector<QTextFormat> formats = document.allFormats();
    return std::any_of(formats.begin(), formats.end(), [](const QTextFormat &f) { return f.isImageFormat(); });
}

template <typename Format>
bool drop_background_image(Format &format)
{
    if (format.background().style() != Qt::TexturePattern && !format.hasProperty(QTextFormat::BackgroundImageUrl))
        return false;
    format.clearBackground();
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    return true;
}

// Removes pictures and background pictures, keeping the rest of the formatting.
void drop_resources(QTextDocument &document)
{
    std::vector<int> pictures;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat()) {
                for (int i = 0; i < fragment.length(); ++i)
                    pictures.push_back(fragment.position() + i);
            }
        }
        QTextBlockFormat format = block.blockFormat();
        if (drop_background_image(format))
            QTextCursor(block).setBlockFormat(format);
    }
    for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) {
        QTextCursor cursor(&document);
        cursor.setPosition(*it);
        cursor.setPosition(*it + 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    std::vector<QTextFrame *> frames{document.rootFrame()};
    while (!frames.empty()) {
        QTextFrame *frame = frames.back();
        frames.pop_back();
        QTextFrameFormat format = frame->frameFormat();
        if (drop_background_image(format))
            frame->setFrameFormat(format);
        if (auto *table = qobject_cast<QTextTable *>(frame)) {
            for (int row = 0; row < table->rows(); ++row) {
                for (int column = 0; column < table->columns(); ++column) {
                    QTextTableCell cell = table->cellAt(row, column);
                    QTextCharFormat cell_format = cell.format();
                    if (drop_background_image(cell_format))
                        cell.setFormat(cell_format);
                }
            }
        }
        for (QTextFrame *child : frame->childFrames())
            frames.push_back(child);
    }
}

bool has_tooltips(const QTextDocument &document)
{
    const QVector<QTextFormat> formats = document.allFormats();
    return std::any_of(formats.begin(), formats.end(),
                       [](const QTextFormat &f) { return f.hasProperty(QTextFormat::TextToolTip); });
}

// A title attribute becomes the tooltip of the characters it covers, and Qt shows a tooltip in a
// label of its own that takes the text as markup again: it would load what that names and lay out
// whatever nesting it holds, neither of which the checks above ever saw. The titles go.
void drop_tooltips(QTextDocument &document)
{
    if (!has_tooltips(document))
        return;
    struct Span {
        int position;
        int length;
        QTextCharFormat format;
    };
    std::vector<Span> spans;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (!format.hasProperty(QTextFormat::TextToolTip))
                continue;
            format.clearProperty(QTextFormat::TextToolTip);
            spans.push_back({fragment.position(), fragment.length(), format});
        }
        QTextCharFormat block_format = block.charFormat();
        if (block_format.hasProperty(QTextFormat::TextToolTip)) {
            block_format.clearProperty(QTextFormat::TextToolTip);
            QTextCursor(block).setBlockCharFormat(block_format);
        }
    }
    for (const Span &span : spans) {
        QTextCursor cursor(&document);
        cursor.setPosition(span.position);
        cursor.setPosition(span.position + span.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(span.format);
    }
}

// Tooltip requests of a text edit that shows untrusted text end here, whatever its document holds.
class NoTooltips : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::ToolTip; }
};

} // namespace

bool shows_as_rich_text(const QString &text)
{
    return Qt::mightBeRichText(text) && within_limits(text);
}

InertTextDocument::InertTextDocument(QObject *parent) : QTextDocument(parent) {}

QVariant InertTextDocument::loadResource(int type, const QUrl &)
{
    ++resources_asked_;
    if (type == QTextDocument::ImageResource) {
        // A null picture would make Qt read the named file itself.
        QImage empty(1, 1, QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            return QPixmap::fromImage(empty);
        return empty;
    }
    return QString(QLatin1Char(' '));
}

void make_inert(QTextEdit *edit)
{
    edit->setDocument(new InertTextDocument(edit));
    auto *filter = new NoTooltips(edit);
    edit->installEventFilter(filter);
    edit->viewport()->installEventFilter(filter);
}

void show_untrusted_text(QTextEdit *edit, const QString &text)
{
    Q_ASSERT(qobject_cast<InertTextDocument *>(edit->document()));
    if (shows_as_rich_text(text)) {
        edit->setHtml(text);
        drop_tooltips(*edit->document());
    } else {
        edit->setPlainText(text);
    }
}

void show_untrusted_text(QLabel *label, const QString &text)
{
    if (!shows_as_rich_text(text)) {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        return;
    }
    InertTextDocument original;
    original.setHtml(text);
    if (!names_resources(original) && !has_tooltips(original)) {
        label->setTextFormat(Qt::RichText);
        label->setText(text);
        return;
    }
    drop_resources(original);
    drop_tooltips(original);
    const QString cleaned = QTextDocumentFragment(&original).toHtml();
    InertTextDocument check;
    check.setHtml(cleaned);
    if (!names_resources(check) && !has_tooltips(check) && within_limits(cleaned)) {
        label->setTextFormat(Qt::RichText);
        label->setText(cleaned);
        return;
    }
    label->setTextFormat(Qt::PlainText);
    label->setText(original.toPlainText());
}

} // namespace tavrix
