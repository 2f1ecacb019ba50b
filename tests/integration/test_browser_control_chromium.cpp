// The browser controller over the real automation module and Debian's Chromium: relaunch after
// the browser died, a page stuck in an endless script, a launch list without a browser; a PDF in
// the tab and a question drawn as a picture, read through the real reader modules.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>
#include <QtTest>

#include <signal.h>

#include <chrono>
#include <optional>

#include "browser/browser_control.h"
#include "platform/automation_loader.h"
#include "support/browser_processes.h"
#include "support/page_server.h"
#include "support/shim_path.h"
#include "support/test_run.h"

using namespace tavrix;
using namespace tavrix::test;
using Clock = std::chrono::steady_clock;

// The known question drawn on a canvas: the page has no text, only the picture.
const char kDrawnQuestion[] = "下列哪个城市是中国的首都？";
const char kDrawnChoices[] = "A. 上海  B. 北京  C. 广州  D. 深圳";

// The fewest single-character edits (code points) that turn part into text; with within, into
// some stretch of text, which may start and end anywhere: the viewer around a picture (its
// toolbar, the file's name) is not what is compared.
int edits(const QString &part, const QString &text, bool within)
{
    const QVector<uint> x = part.toUcs4(), y = text.toUcs4();
    std::vector<int> row(static_cast<std::size_t>(y.size()) + 1);
    for (int j = 0; j <= y.size(); ++j)
        row[j] = within ? 0 : j;
    for (int i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= y.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return within ? *std::min_element(row.begin(), row.end()) : row[y.size()];
}

int edit_distance(const QString &a, const QString &b) { return edits(a, b, false); }
int edit_distance_within(const QString &text, const QString &part) { return edits(part, text, true); }

// Without white space: what a reader puts between words and lines is not what is compared.
QString squeezed(const std::string &text)
{
    QString out;
    for (const QChar c : QString::fromStdString(text))
        if (!c.isSpace())
            out += c;
    return out;
}

QString bin_file(const char *name)
{
    return QString(TAVRIX_TEST_BIN_DIR) + "/" + name;
}

// A page as Chromium prints it to PDF (fonts embedded, text as text, the way most exam papers on
// the web are made; a canvas becomes a picture, as in a scanned paper).
std::string printed_pdf(const QString &work, const QString &name, const std::string &html)
{
    const QString source_path = work + "/" + name + ".html";
    const QString pdf = work + "/" + name + ".pdf";
    QFile source(source_path);
    if (!source.open(QIODevice::WriteOnly))
        return std::string();
    source.write(html.data(), static_cast<qint64>(html.size()));
    source.close();
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    chromium.start("/usr/bin/chromium", {"--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
                                         "--user-data-dir=" + work + "/print-profile", "--print-to-pdf=" + pdf,
                                         QUrl::fromLocalFile(source_path).toString()});
    if (!chromium.waitForFinished(scaled_ms(60000)) || chromium.exitCode() != 0)
        return std::string();
    QFile file(pdf);
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    return file.readAll().toStdString();
}

// Two pages of Chinese and English.
const char kExamPaper[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>section { page-break-after: always; }"
    "</style></head><body>"
    "<section><p>第一页：期中考试</p><p>Question 1: What is 2 + 3?</p></section>"
    "<section><p>第二页：附加题</p><p>Question 2: Name the capital of France.</p></section>"
    "</body></html>";

std::string drawn_question_page()
{
    return std::string("<html><head><meta charset=\"utf-8\"></head><body style=\"margin: 0; background: #fff\">"
                       "<canvas id=\"c\" width=\"900\" height=\"200\"></canvas><script>"
                       "const g = document.getElementById('c').getContext('2d');"
                       "g.fillStyle = '#fff'; g.fillRect(0, 0, 900, 200);"
                       "g.fillStyle = '#000'; g.font = '32px \"Noto Sans CJK SC\"';"
                       "g.fillText('") + kDrawnQuestion + "', 40, 70);"
                       "g.fillText('" + kDrawnChoices + "', 40, 140);"
                       "</script></body></html>";
}

class BrowserControlChromiumTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    PageServer pages;
    PageServer other_site;
    std::shared_ptr<platform::BrowserAutomation> automation;
    std::shared_ptr<platform::PdfText> pdf_text;
    std::shared_ptr<platform::PictureText> picture_text;

    BrowserEnvironment environment(std::vector<std::string> executables)
    {
        BrowserEnvironment environment;
        environment.automation = automation;
        environment.executables = std::move(executables);
        environment.pdf_text = pdf_text;
        environment.picture_text = picture_text;
        return environment;
    }

    // Reads until the source is the expected one (a PDF viewer and a canvas draw after the load).
    static std::string read_from(BrowserControl &control, PageTextSource expected, PageTextSource *source)
    {
        std::string text = "<none>";
        const auto give_up = Clock::now() + std::chrono::milliseconds(scaled_ms(20000));
        do {
            text = control.get_current_page_content(source).value_or("<none>");
            if (*source == expected)
                break;
            QTest::qWait(200);
        } while (Clock::now() < give_up);
        return text;
    }

    // An opened page is read once it has loaded; opening returns as soon as the browser has
    // taken the address (the product waits before its reads).
    static std::string read_when_loaded(BrowserControl &control, const std::string &expected)
    {
        std::string text = "<none>";
        const auto give_up = Clock::now() + scaled(std::chrono::milliseconds(10000));
        do {
            text = control.get_current_page_content().value_or("<none>");
            if (text == expected)
                break;
            QTest::qWait(100);
        } while (Clock::now() < give_up);
        return text;
    }

    // One read with what it printed and how long it took.
    struct Read {
        std::optional<std::string> text;  // none: the read failed
        PageTextSource source = PageTextSource::Page;
        std::vector<std::string> lines;
        long long ms = 0;
    };

    // Reads until done(read) holds, and returns that read, or the last one after the bound: an
    // opened page shows only once the browser has loaded it, however long that takes on a busy
    // machine.
    template <typename Done>
    static Read read_until(BrowserControl &control, Done done, int limit_ms = 20000)
    {
        Read read;
        const auto give_up = Clock::now() + std::chrono::milliseconds(scaled_ms(limit_ms));
        do {
            FdCapture capture;
            const auto started = Clock::now();
            const Expected<std::string> text = control.get_current_page_content(&read.source);
            read.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            read.lines = capture.lines();
            read.text = text ? std::optional<std::string>(*text) : std::nullopt;
            if (done(read))
                break;
            QTest::qWait(200);
        } while (Clock::now() < give_up);
        return read;
    }

    static bool has_line_starting(const std::vector<std::string> &lines, const std::string &start)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &line) { return line.rfind(start, 0) == 0; });
    }

    static bool contains(const std::vector<std::string> &lines, const std::string &line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        std::string error;
        QVERIFY2(pages.start("127.0.0.1", &error), error.c_str());
        QVERIFY2(other_site.start("localhost", &error), error.c_str());
        pages.set_page("/q", "<html><body><p>第一题：2+2=?</p></body></html>");
        pages.set_page("/hang", "<html><body><p>卡住的页面</p><script>setTimeout(() => { while (true) {} }, 50);</script></body></html>");
        other_site.set_page("/ok", "<html><body><p>另一个站点的题目</p></body></html>");
        auto loaded = platform::load_automation_module(platform::default_automation_module_paths());
        QVERIFY2(loaded, loaded ? "" : loaded.error().message.c_str());
        automation = *loaded;

        // Built where their libraries are installed; the cases that need one skip without it.
        if (QFileInfo::exists(bin_file(platform::kPdfTextModule))) {
            auto pdf = platform::load_pdf_text_module(platform::default_module_paths(platform::kPdfTextModule));
            QVERIFY2(pdf, pdf ? "" : pdf.error().message.c_str());
            pdf_text = *pdf;
        }
        if (QFileInfo::exists(bin_file(platform::kPictureTextModule))) {
            auto picture =
                platform::load_picture_text_module(platform::default_module_paths(platform::kPictureTextModule));
            QVERIFY2(picture, picture ? "" : picture.error().message.c_str());
            picture_text = *picture;
        }

        pages.set_page("/login", "<html><body><p>已登录</p><script>document.cookie = 'exam=paper-7; path=/';</script></body></html>");
        const std::string paper = printed_pdf(home.path(), "paper", kExamPaper);
        QVERIFY(paper.rfind("%PDF-", 0) == 0);
        pages.set_file("/paper.pdf", paper, "application/pdf", "exam=paper-7");
        const std::string scanned = printed_pdf(home.path(), "scanned", drawn_question_page());
        QVERIFY(scanned.rfind("%PDF-", 0) == 0);
        pages.set_file("/scanned.pdf", scanned, "application/pdf");
        pages.set_file("/broken.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog >> garbage", "application/pdf");
        pages.set_page("/drawn", drawn_question_page());
        pages.set_page("/blank", "<html><body><div style=\"height: 400px\"></div></body></html>");
    }

    void reads_relaunches_and_survives_a_hung_page()
    {
        BrowserControl control(environment({"/usr/bin/chromium"}));
        QVERIFY(control.automated());
        QVERIFY(control.open_url(pages.url("/q")));
        QCOMPARE(read_when_loaded(control, "第一题：2+2=?"), std::string("第一题：2+2=?"));

        // The browser is killed: the next read reconnects to a new browser.
        const std::vector<pid_t> browsers = our_browsers();
        QVERIFY(!browsers.empty());
        for (pid_t pid : browsers)
            ::kill(pid, SIGKILL);
        QTest::qWait(300);
        {
            FdCapture capture;
            const auto text = control.get_current_page_content();
            const auto lines = capture.lines();
            QVERIFY(contains(lines, "浏览器连接已断开，尝试重新连接..."));
            QVERIFY(text.has_value());  // the new browser's blank tab
        }
        QVERIFY(control.open_url(pages.url("/q")));
        QCOMPARE(read_when_loaded(control, "第一题：2+2=?"), std::string("第一题：2+2=?"));

        // A page stuck in an endless script: no value, within the command time-outs. The reads
        // before the page has loaded and started its script still see the last page.
        QVERIFY(control.open_url(pages.url("/hang")));
        const Read hung = read_until(control, [](const Read &read) { return !read.text; }, 60000);
        QVERIFY2(!hung.text, hung.text.value_or("").c_str());
        QVERIFY(!hung.lines.empty() && hung.lines.front().rfind("获取当前标签页内容失败: ", 0) == 0);
        QVERIFY2(hung.ms < scaled_ms(25000), qPrintable(QString("a hung page held the read for %1 ms").arg(hung.ms)));

        // The next read of a healthy page (another site, so another renderer) works.
        QVERIFY(control.open_url(other_site.url("/ok")));
        QCOMPARE(read_when_loaded(control, "另一个站点的题目"), std::string("另一个站点的题目"));
    }

    // The PDF comes through the browser with the user's cookie (the server refuses it otherwise),
    // its pages in order; a broken one and a blank page end in the usual blank read, saying why.
    void a_pdf_in_the_tab_is_read_in_page_order()
    {
        if (!pdf_text)
            TAVRIX_REQUIRE_PART("the PDF reader module (libpoppler-cpp-dev)");
        BrowserControl control(environment({"/usr/bin/chromium"}));
        QVERIFY(control.open_url(pages.url("/login")));
        QCOMPARE(read_when_loaded(control, "已登录"), std::string("已登录"));
        QVERIFY(control.open_url(pages.url("/paper.pdf")));
        PageTextSource source = PageTextSource::Page;
        const std::string text = read_from(control, PageTextSource::Pdf, &source);
        QCOMPARE(static_cast<int>(source), static_cast<int>(PageTextSource::Pdf));
        QCOMPARE(squeezed(text), QString::fromUtf8("第一页：期中考试Question1:Whatis2+3?"
                                                   "第二页：附加题Question2:NamethecapitalofFrance."));

        // The viewer takes the broken file as a PDF before it fails on it.
        QVERIFY(control.open_url(pages.url("/broken.pdf")));
        const Read broken = read_until(
            control, [](const Read &read) { return has_line_starting(read.lines, "读取 PDF 失败: "); });
        QVERIFY2(has_line_starting(broken.lines, "读取 PDF 失败: "),
                 broken.lines.empty() ? "no line" : broken.lines.front().c_str());
        QVERIFY(broken.text.has_value());
        QVERIFY2(squeezed(*broken.text).isEmpty(), broken.text->c_str());
        QCOMPARE(static_cast<int>(broken.source), static_cast<int>(PageTextSource::Page));
    }

    // A scanned paper has no text: the pictures of its pages in the viewer are recognised.
    void a_scanned_pdf_is_recognised_from_the_view()
    {
        if (!pdf_text || !picture_text)
            TAVRIX_REQUIRE_PART("the PDF and picture reader modules (libpoppler-cpp-dev, libtesseract-dev)");
        BrowserControl control(environment({"/usr/bin/chromium"}));
        QVERIFY(control.open_url(pages.url("/scanned.pdf")));
        // The viewer draws the page a while after it has loaded; a picture of it half drawn has
        // less text, as the user would see it.
        const QString expected = squeezed(std::string(kDrawnQuestion) + kDrawnChoices);
        const auto close_enough = [&](const Read &read) {
            return read.source == PageTextSource::Picture &&
                   edit_distance_within(squeezed(read.text.value_or("")), expected) <= 3;
        };
        const Read read = read_until(control, close_enough, 30000);
        const std::string text = read.text.value_or("<none>");
        QCOMPARE(static_cast<int>(read.source), static_cast<int>(PageTextSource::Picture));
        const int distance = edit_distance_within(squeezed(text), expected);
        qInfo("%d of %d characters off: %s", distance, static_cast<int>(expected.toUcs4().size()),
              squeezed(text).toUtf8().constData());
        QVERIFY2(distance <= 3, text.c_str());
    }

    // Text drawn on a canvas is recognised from a picture of the view; a page with text is read
    // as text, exactly as before.
    void a_question_drawn_as_a_picture_is_recognised()
    {
        if (!picture_text)
            TAVRIX_REQUIRE_PART("the picture reader module (libtesseract-dev)");
        BrowserControl control(environment({"/usr/bin/chromium"}));
        QVERIFY(control.open_url(pages.url("/q")));
        QCOMPARE(read_when_loaded(control, "第一题：2+2=?"), std::string("第一题：2+2=?"));
        PageTextSource source = PageTextSource::Picture;
        QCOMPARE(control.get_current_page_content(&source).value_or("<none>"), std::string("第一题：2+2=?"));
        QCOMPARE(static_cast<int>(source), static_cast<int>(PageTextSource::Page));

        QVERIFY(control.open_url(pages.url("/drawn")));
        QTest::qWait(500);
        const auto started = Clock::now();
        const std::string text = read_from(control, PageTextSource::Picture, &source);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        QCOMPARE(static_cast<int>(source), static_cast<int>(PageTextSource::Picture));
        const QString expected = squeezed(std::string(kDrawnQuestion) + kDrawnChoices);
        const int distance = edit_distance(squeezed(text), expected);
        qInfo("recognised in %lld ms, %d of %d characters off: %s", static_cast<long long>(took), distance,
              static_cast<int>(expected.toUcs4().size()), text.c_str());
        QVERIFY2(distance <= 3, text.c_str());
        // Chinese has no spaces between words; the engine left to itself puts them between characters.
        QVERIFY2(!QString::fromStdString(text).contains(QRegularExpression("[\\x{4e00}-\\x{9fff}] +[\\x{4e00}-\\x{9fff}]")),
                 text.c_str());

        // A blank page stays blank: nothing recognised, no text made up. Until it has loaded the
        // drawn page is still read from its picture.
        QVERIFY(control.open_url(pages.url("/blank")));
        const Read blank = read_until(control, [](const Read &read) { return read.source == PageTextSource::Page; });
        QVERIFY(blank.text.has_value());
        QVERIFY2(squeezed(*blank.text).isEmpty(), blank.text->c_str());
        QCOMPARE(static_cast<int>(blank.source), static_cast<int>(PageTextSource::Page));
    }

    // Without its language data the picture step is left out with a line saying so.
    void missing_recognition_data_skips_the_picture()
    {
        if (!picture_text)
            TAVRIX_REQUIRE_PART("the picture reader module (libtesseract-dev)");
        const QByteArray kept = qgetenv("TESSDATA_PREFIX");
        // An empty folder that exists: newer Tesseract (5.5 in Debian 13) ignores a TESSDATA_PREFIX that names
        // no folder and reads the installed data instead.
        const QString no_data = home.filePath("no-tessdata");
        QVERIFY(QDir().mkpath(no_data));
        QVERIFY(QDir(no_data).isEmpty());
        qputenv("TESSDATA_PREFIX", no_data.toUtf8());
        auto fresh = platform::load_picture_text_module(platform::default_module_paths(platform::kPictureTextModule));
        QVERIFY(fresh);
        BrowserEnvironment env = environment({"/usr/bin/chromium"});
        env.picture_text = *fresh;
        BrowserControl control(env);
        QVERIFY(control.open_url(pages.url("/drawn")));
        const Read read = read_until(
            control, [](const Read &read) { return has_line_starting(read.lines, "跳过页面图片识别: "); });
        if (kept.isNull())
            qunsetenv("TESSDATA_PREFIX");
        else
            qputenv("TESSDATA_PREFIX", kept);
        QVERIFY2(has_line_starting(read.lines, "跳过页面图片识别: "),
                 read.lines.empty() ? "no line" : read.lines.front().c_str());
        QVERIFY(read.text.has_value());
        QVERIFY(squeezed(*read.text).isEmpty());
        QCOMPARE(static_cast<int>(read.source), static_cast<int>(PageTextSource::Page));
    }

    void a_list_without_a_browser_retries_each_time()
    {
        std::vector<std::string> lines;
        {
            FdCapture capture;
            BrowserControl control(environment({"/bin/true"}));
            QVERIFY(!control.get_current_page_content().has_value());
            QVERIFY(!control.open_url(pages.url("/q")));
            lines = capture.lines();
        }
        // Construction, the read and the open each try a launch and print both lines.
        QCOMPARE(std::count(lines.begin(), lines.end(), std::string("找到浏览器: /bin/true")), 3L);
        QCOMPARE(std::count(lines.begin(), lines.end(), std::string("将使用系统浏览器模式")), 3L);
        int failures = 0;
        for (const auto &line : lines)
            failures += line.rfind("浏览器启动失败: ", 0) == 0;
        QCOMPARE(failures, 3);
    }
};

QTEST_MAIN(BrowserControlChromiumTest)
#include "test_browser_control_chromium.moc"
