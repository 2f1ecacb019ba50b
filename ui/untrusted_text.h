#pragma once
// Showing text that came from the answer service or a web page. Qt's rich-text engine would
// otherwise read every file, qrc entry or data URL the markup names (<img src>, background
// images, <link> and @import style sheets) on the GUI thread, and its parser and table layout
// grow quadratically with nesting and exponentially with tables inside tables.
// Rich text keeps its formatting; it just never loads anything, and markup nested deeper than
// the limits below is shown as plain text. Titles (which Qt would show as tooltips, themselves
// rich text) are dropped: no surface beyond the one given ever shows the text.

#include <QString>
#include <QTextDocument>

class QLabel;
class QTextEdit;

namespace tavrix {

// Elements open at once, and tables inside tables. Measured with Qt 5.15 on two cores: 2 000
// nested elements take 0.4-2.5 s to parse, 8 000 take 7-35 s; 12 nested tables take 0.45 s to
// lay out, 18 take 40 s; within these limits the worst case stays in milliseconds.
inline constexpr int MAX_MARKUP_DEPTH = 512;
inline constexpr int MAX_TABLE_DEPTH = 8;

// Whether Qt's own rule (Qt::mightBeRichText) would show text as rich text and its nesting
// stays within the limits. The depths are upper bounds of what Qt's parser builds, found
// without running it: every "<" counts, and an end tag only closes an element it matches.
bool shows_as_rich_text(const QString &text);

// A document that answers every resource its markup names with nothing to load: images get an
// empty transparent picture (so Qt does not fall back to reading the file itself), style sheets
// are empty. It counts what was asked for.
class InertTextDocument : public QTextDocument {
    Q_OBJECT

public:
    explicit InertTextDocument(QObject *parent = nullptr);
    int resources_asked() const { return resources_asked_; }

protected:
    QVariant loadResource(int type, const QUrl &name) override;

private:
    int resources_asked_ = 0;
};

// Gives the text edit an inert document and no tooltips; call once, before setting its other
// properties.
void make_inert(QTextEdit *edit);

// As QTextEdit::setText on an inert text edit (make_inert): rich text when Qt would judge it so
// and it is within the limits, else plain text.
void show_untrusted_text(QTextEdit *edit, const QString &text);

// As QLabel::setText with automatic format detection. A label's document cannot be replaced,
// so rich text that names any resource is shown without it: images and background images are
// dropped (the rest of the formatting stays); should anything still name a resource, the
// label shows the text's plain form.
void show_untrusted_text(QLabel *label, const QString &text);

} // namespace tavrix
