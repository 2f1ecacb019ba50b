// Hostile markup from the service through the real answer window and a login-page label: it
// keeps its formatting, opens no file it names, and cannot freeze the window with its nesting.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolTip>
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "answer/answer_overlay.h"
#include "ui/untrusted_text.h"
#include "support/test_run.h"
#include "support/watched_pipe.h"

using namespace tavrix;
using tavrix::test::WatchedPipe;

namespace {

// Opens of the watched files, as the kernel reports them.
class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool watch(const QString &path)
    {
        return ::inotify_add_watch(fd_, path.toLocal8Bit().constData(), IN_OPEN | IN_ACCESS) >= 0;
    }
    int events()
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return count;
            for (char *p = buffer; p < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                ++count;
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_;
};

long resident_kib()
{
    QFile status("/proc/self/statm");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

QString nested_tables(int depth)
{
    return QString("<table><tr><td>").repeated(depth) + "最里面";
}

} // namespace

class UntrustedTextTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString previous_dir;
    std::unique_ptr<AnswerOverlay> overlay;
    std::unique_ptr<QLabel> tutorial;

private Q_SLOTS:
    void initTestCase()
    {
        // The client's working directory, where its token.txt lives.
        previous_dir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        QFile token("token.txt");
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write("secret-token");
        token.close();
        // A picture that would load, so only the rule keeps it out.
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save("picture.png"));

        overlay = std::make_unique<AnswerOverlay>();
        tutorial = std::make_unique<QLabel>("暂无教程内容");
        tutorial->setWordWrap(true);
        tutorial->resize(460, 300);
        tutorial->show();
        QVERIFY(QTest::qWaitForWindowExposed(tutorial.get()));
    }

    void cleanupTestCase()
    {
        overlay.reset();
        tutorial.reset();
        QDir::setCurrent(previous_dir);
    }

    void hostile_markup_opens_nothing_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("visible");  // text the reader still sees
        const QString abs = dir.filePath("token.txt");
        QTest::newRow("image naming a named pipe") << "<b>答案</b><img src=\"answer-pipe\">看图" << "看图";
        QTest::newRow("image naming token.txt") << "<p>答案<img src=\"token.txt\"></p>" << "答案";
        QTest::newRow("image, absolute file URL") << "<p>答案<img src=\"file://" + abs + "\"></p>" << "答案";
        QTest::newRow("image naming a picture in the directory") << "<p>答案<img src=\"picture.png\" width=8 height=8></p>" << "答案";
        QTest::newRow("image naming /dev/zero") << "<p>答案<img src=\"/dev/zero\"></p>" << "答案";
        QTest::newRow("style with a background image")
            << "<div style=\"background-image: url(picture.png)\">有背景的答案</div>" << "有背景的答案";
        QTest::newRow("table background") << "<table background=\"token.txt\"><tr><td>单元格</td></tr></table>" << "单元格";
        QTest::newRow("style sheet link") << "<b>答案</b><link rel=\"stylesheet\" type=\"text/css\" href=\"token.txt\">"
                                          << "答案";
        QTest::newRow("style sheet import") << "<style>@import url(token.txt);</style><b>答案</b>" << "答案";
    }

    void hostile_markup_opens_nothing()
    {
        QFETCH(QString, markup);
        QFETCH(QString, visible);
        WatchedPipe pipe(dir.filePath("answer-pipe"));
        QVERIFY(pipe.ok());
        OpenWatch opens;
        QVERIFY(opens.watch(dir.filePath("token.txt")));
        QVERIFY(opens.watch(dir.filePath("picture.png")));
        const long before_kib = resident_kib();

        for (int target = 0; target < 2; ++target) {
            QElapsedTimer timer;
            timer.start();
            if (target == 0) {
                overlay->set_answer(markup);
                QVERIFY(overlay->isVisible());
                overlay->answer_text->viewport()->repaint();
            } else {
                show_untrusted_text(tutorial.get(), markup);
                tutorial->repaint();
            }
            QCoreApplication::processEvents();
            QVERIFY2(timer.elapsed() < tavrix::test::scaled_ms(2000), qPrintable(QString("%1 ms").arg(timer.elapsed())));
        }
        QVERIFY2(!pipe.opened(), "the window opened the named pipe");
        QCOMPARE(opens.events(), 0);
        QVERIFY2(resident_kib() - before_kib < 64 * 1024, "memory grew by more than 64 MiB");

        // Rich text stays rich: the reader sees the words, not the tags.
        QVERIFY2(overlay->answer_text->toPlainText().contains(visible), qPrintable(overlay->answer_text->toPlainText()));
        QVERIFY(!overlay->answer_text->toPlainText().contains("<"));
        QCOMPARE(tutorial->textFormat(), Qt::RichText);
        QVERIFY(!tutorial->text().contains("token.txt"));
        QVERIFY(!tutorial->text().contains("picture.png"));
    }

    void formatting_is_kept()
    {
        const QString markup = "<b>粗体</b>与<i>斜体</i><table border=1><tr><td>甲</td><td>乙</td></tr></table>";
        overlay->set_answer(markup);
        QTextCursor cursor(overlay->answer_text->document());
        cursor.setPosition(1);
        QCOMPARE(cursor.charFormat().fontWeight(), int(QFont::Bold));
        QCOMPARE(overlay->answer_text->toPlainText().left(5), QString("粗体与斜体"));
        // Text that Qt judges plain stays plain, tags and all.
        overlay->set_answer("答案：a<b");
        QCOMPARE(overlay->answer_text->toPlainText(), QString("答案：a<b"));
        // A label keeps a clean markup exactly as the service wrote it.
        show_untrusted_text(tutorial.get(), markup);
        QCOMPARE(tutorial->text(), markup);
        QCOMPARE(tutorial->textFormat(), Qt::RichText);
    }

    // A title becomes a tooltip, which Qt shows in a rich-text label of its own: hostile markup
    // there would load what it names, or freeze the window laying out its tables. Resting the
    // mouse on the words shows nothing, opens nothing, and returns at once.
    void titles_make_no_tooltip_data()
    {
        QTest::addColumn<QString>("markup");  // {pipe}: the named pipe's path
        const QString deep = nested_tables(16).toHtmlEscaped();
        QTest::newRow("title naming a named pipe") << "<span title=\"&lt;img src={pipe}&gt;\">答案</span>";
        QTest::newRow("title naming token.txt, written raw") << "<p><span title='<img src=\"token.txt\">'>答案</span></p>";
        QTest::newRow("16 nested tables in a title") << "<span title=\"" + deep + "\">答案</span>";
        QTest::newRow("title on a table cell") << "<table><tr><td title=\"&lt;img src={pipe}&gt;\">答案</td></tr></table>";
        QTest::newRow("title on a link") << "<a href=\"https://a.example/\" title=\"&lt;img src={pipe}&gt;\">答案</a>";
        QTest::newRow("title on a paragraph") << "<p title=\"&lt;img src={pipe}&gt;\">答案</p>";
    }

    void titles_make_no_tooltip()
    {
        QFETCH(QString, markup);
        WatchedPipe pipe(dir.filePath("tip-pipe"));
        QVERIFY(pipe.ok());
        markup.replace("{pipe}", QString::fromLocal8Bit(pipe.path()));
        OpenWatch opens;
        QVERIFY(opens.watch(dir.filePath("token.txt")));

        for (int target = 0; target < 2; ++target) {
            QWidget *surface;
            QPoint at;
            if (target == 0) {
                overlay->set_answer(markup);
                QVERIFY(QTest::qWaitForWindowExposed(overlay.get()));
                QTextCursor word = overlay->answer_text->document()->find("答案");
                QVERIFY(!word.isNull());
                word.setPosition(word.selectionStart() + 1);
                surface = overlay->answer_text->viewport();
                at = overlay->answer_text->cursorRect(word).center();
            } else {
                show_untrusted_text(tutorial.get(), markup);
                surface = tutorial.get();
                at = tutorial->contentsRect().center();
            }
            QElapsedTimer timer;
            timer.start();
            QHelpEvent rest(QEvent::ToolTip, at, surface->mapToGlobal(at));
            QApplication::sendEvent(surface, &rest);
            QCoreApplication::processEvents();
            QVERIFY2(timer.elapsed() < tavrix::test::scaled_ms(2000), qPrintable(QString("%1 ms").arg(timer.elapsed())));
            QVERIFY2(!QToolTip::isVisible(), qPrintable(QToolTip::text()));
        }
        QVERIFY2(!pipe.opened(), "a tooltip opened the named pipe");
        QCOMPARE(opens.events(), 0);
        QVERIFY(overlay->answer_text->toPlainText().contains("答案"));
        QVERIFY(!tutorial->text().contains("title="));
    }

    // Qt's parser is quadratic in nesting and its table layout exponential in tables inside
    // tables: such markup is shown as its plain text, at once.
    void deep_nesting_is_shown_as_plain_text_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<bool>("rich");
        QTest::newRow("tables 5000 deep") << nested_tables(5000) << false;
        QTest::newRow("tables 9 deep") << nested_tables(MAX_TABLE_DEPTH + 1) << false;
        QTest::newRow("tables 8 deep") << nested_tables(MAX_TABLE_DEPTH) << true;
        QTest::newRow("tables 9 deep, closed one by one") << (nested_tables(MAX_TABLE_DEPTH) + "</td></tr></table>" + nested_tables(1)) << true;
        QTest::newRow("end tags hidden in attributes") << QString("<table><tr><td><a title=\"</table>\">x</a>").repeated(MAX_TABLE_DEPTH + 1) << false;
        QTest::newRow("bogus end tags") << QString("<b></i>").repeated(MAX_MARKUP_DEPTH + 1) << false;
        QTest::newRow("bold 20000 deep") << QString("<b>").repeated(20000) + "x" << false;
        QTest::newRow("1000 line breaks") << QString("<b>行</b>") + QString("一行<br>").repeated(1000) << true;
        // A comment's tags are not elements; an opener cut off at the end reads nothing past it.
        QTest::newRow("tags inside a comment") << "<b>x</b><!-- " + QString("<b>").repeated(MAX_MARKUP_DEPTH + 5) + " -->y" << true;
        QTest::newRow("comment opener cut off at the end") << QString("<b>x</b><!-") << true;
    }

    void deep_nesting_is_shown_as_plain_text()
    {
        QFETCH(QString, markup);
        QFETCH(bool, rich);
        QCOMPARE(shows_as_rich_text(markup), rich);
        QElapsedTimer timer;
        timer.start();
        overlay->set_answer(markup);
        overlay->answer_text->viewport()->repaint();
        QCoreApplication::processEvents();
        const qint64 window_ms = timer.restart();
        show_untrusted_text(tutorial.get(), markup);
        tutorial->repaint();
        QCoreApplication::processEvents();
        const qint64 label_ms = timer.elapsed();
        qInfo("answer window %lld ms, label %lld ms", window_ms, label_ms);
        // 5000 nested tables as plain text are one 75 000-character line: laying that out is
        // what the window spends (3 s on a loaded two-core machine); as markup they never came back.
        QVERIFY2(window_ms < tavrix::test::scaled_ms(6000) && label_ms < tavrix::test::scaled_ms(6000), qPrintable(QString("%1 ms, %2 ms").arg(window_ms).arg(label_ms)));
        if (!rich) {
            // The answer window shows a long answer's beginning (the whole is copied).
            const QString shown = overlay->answer_text->toPlainText();
            if (markup.size() > AnswerOverlay::kShownAnswerChars)
                QVERIFY2(shown.startsWith(markup.left(AnswerOverlay::kShownAnswerChars)), qPrintable(shown.left(80)));
            else
                QCOMPARE(shown, markup);
            QCOMPARE(tutorial->textFormat(), Qt::PlainText);
        }
    }
};

QTEST_MAIN(UntrustedTextTest)
#include "test_untrusted_text.moc"
