// The browser controller over the real automation module and Debian's Chromium: relaunch after
// the browser died, a page stuck in an endless script, a launch list without a browser.

#include <QDir>
#include <QtTest>

#include <signal.h>

#include <chrono>

#include "browser/browser_control.h"
#include "platform/automation_loader.h"
#include "support/browser_processes.h"
#include "support/page_server.h"
#include "support/shim_path.h"
#include "support/test_run.h"

using namespace tavrix;
using namespace tavrix::test;
using Clock = std::chrono::steady_clock;

class BrowserControlChromiumTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    PageServer pages;
    PageServer other_site;
    std::shared_ptr<platform::BrowserAutomation> automation;

    BrowserEnvironment environment(std::vector<std::string> executables)
    {
        BrowserEnvironment environment;
        environment.automation = automation;
        environment.executables = std::move(executables);
        return environment;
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

        // A page stuck in an endless script: no value, within the command time-outs.
        QVERIFY(control.open_url(pages.url("/hang")));
        QTest::qWait(300);
        const auto started = Clock::now();
        {
            FdCapture capture;
            QVERIFY(!control.get_current_page_content().has_value());
            const auto lines = capture.lines();
            QVERIFY(!lines.empty() && lines.front().rfind("获取当前标签页内容失败: ", 0) == 0);
        }
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        QVERIFY2(took < scaled_ms(25000) / 1000, qPrintable(QString("a hung page held the read for %1 s").arg(took)));

        // The next read of a healthy page (another site, so another renderer) works.
        QVERIFY(control.open_url(other_site.url("/ok")));
        QCOMPARE(read_when_loaded(control, "另一个站点的题目"), std::string("另一个站点的题目"));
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
