// The system-browser fallback and the browser installer with real child processes: stand-in
// programs on PATH (xdg-open, terminals, zenity) record the exact argv they were given, and the
// system's own `which` decides which terminals count as installed.

#include <QtTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "browser/browser_control.h"
#include "support/shim_path.h"
#include "support/test_run.h"

using namespace tavrix;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the desktop's URL opener, so a test can see which URLs reach it and choose the
// outcome through `succeed`.
class RecordingOpener : public platform::UrlOpener {
public:
    Lines opened;
    bool succeed = true;
    Expected<void> open(const std::string &url) override
    {
        // Recorded before the outcome is decided, so a refused URL shows up too; the "opener
        // fails" row relies on that.
        opened.push_back(url);
        if (!succeed)
            return unexpected("no desktop");
        return {};
    }
};

// The exact script a terminal must receive. The literals join into one string, and the `echo -e`
// text has a real line break inside its single quotes. The package name occurs once, which is what
// for_package() swaps and what the length check at the end of installer() counts on.
const char *const kInstallScript =
    "echo '检测到您的电脑没有谷歌浏览器'\n"
    "echo '=== 正在安装Chromium浏览器 ==='\n"
    "echo '请输入您的电脑密码（输入时密码不显示，输完按回车）'\n"
    "echo '========================================='\n"
    "echo '看到Y/N时输入Y并回车'\n"
    "echo '========================================='\n"
    "sudo apt update -y && sudo apt install chromium-browser && echo -e '\n"
    "=== 安装完成！==='\n"
    "echo '5秒后终端将自动关闭...'\n"
    "sleep 5";

// Each element is one argument as the program receives it, so the text needs no shell quoting and
// holds a real line break. It names the package, so comparisons pass it through for_package().
const Lines kZenityArgs = {
    "--error",
    "--text=无法找到可用的终端程序，请手动安装浏览器：\n sudo apt install chromium-browser",
    "--width=300"};

// The order in which terminals are tried. deepin-terminal is listed twice on purpose: before
// gnome-terminal it is run with `-e`, after it with `--command`. With `which` missing, each of the
// 12 entries yields its own failure line.
const Lines kTerminalOrder = {"ukui-terminal", "kylin-terminal", "uos-terminal",
                              "deepin-terminal", "gnome-terminal", "deepin-terminal",
                              "redflag-terminal", "founder-terminal", "xterm",
                              "lxterminal", "mate-terminal", "konsole"};

// For terminals that take the whole command as one string. The script contains only single quotes
// and no `$` or backtick, so it can stand between double quotes without escaping; adding such a
// character there would change what bash reads.
std::string wrapped() { return std::string("bash -c \"") + kInstallScript + "\""; }

// Quotes text for a shell: an embedded single quote closes the string, adds an escaped quote and
// opens it again, so `it's` becomes `'it'\''s'`.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool process_gone(long pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that has
    // not been reaped still exists, so a true result also means it was waited for. Any error other
    // than ESRCH counts as still there.
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// Four would-be browser paths in a temporary directory, in the order the controller walks.
struct BrowserPaths {
    QTemporaryDir dir;
    Lines paths;
    // Only composes names and creates no files, so at first no browser is present. The position is
    // the number used by `creates` and by {B0} to {B3}: 1 is chromium-browser, 3 is snap-chromium.
    BrowserPaths()
    {
        for (const char *name : {"google-chrome", "chromium-browser", "chromium", "snap-chromium"})
            paths.push_back(dir.path().toStdString() + "/" + name);
    }
    // Paths that do not exist are simply passed over. installer() needs this between rounds, since
    // a browser "installed" in the first would make the second find it at once.
    void clear()
    {
        for (const auto &p : paths)
            std::remove(p.c_str());
    }
    // Bash that makes path i an executable file, as a finished installation would.
    std::string installs(int i) const
    {
        // The redirection is done by the shell itself and chmod is named by its full path, so the
        // command does not depend on what the test's PATH offers.
        return ": > " + quoted(paths[i]) + "; /bin/chmod 755 " + quoted(paths[i]);
    }
};

// One installer scenario: the terminal shims present, whether `which` and zenity exist, and
// what must be printed and run.
struct Terminal {
    std::string name;
    int status = 0;
    int creates = -1;          // index of the browser path the "installation" creates
    bool kill_itself = false;  // ends through SIGTERM instead of exiting
};

// One program run that a scenario expects. From here on, inside this namespace, the plain name
// means this struct and hides the template that RecordingOpener::open returns, so that class has
// to stay above it.
struct Expected {
    std::string program;
    Lines args;
};

// The table fills these fields by position, so a new field belongs at the end or every row must
// change with it.
struct Scenario {
    const char *name;
    std::vector<Terminal> terminals;
    bool have_which = true;
    bool have_zenity = true;
    int zenity_status = 0;
    Lines lines;                 // {B<i>} in a line stands for browser path i
    std::vector<Expected> runs;  // recorded shim runs, in order
    bool result = false;
};

Expected form(const std::string &program, char kind)
{
    // gnome-terminal gets bash, `-c` and the script as separate arguments, with the script
    // unquoted; the other two forms pack everything into one string. The table's 'e' takes the
    // default branch.
    switch (kind) {
    case 'g': return {program, {"--", "bash", "-c", kInstallScript}};
    case 'c': return {program, {"--command", wrapped()}};
    default: return {program, {"-e", wrapped()}};
    }
}

const std::vector<Scenario> &scenarios()
{
    // Built once and kept for the whole run, so installer() can hold a reference into it.
    static const std::vector<Scenario> table = [] {
        const std::string none = "未找到可用浏览器，准备安装chromium-browser...";
        std::vector<Scenario> t;
        // konsole is installed too but comes later in the order, so it must not run once xterm has
        // succeeded.
        t.push_back({"first installed terminal installs",
                     {{"xterm", 0, 1}, {"konsole", 0, -1}}, true, true, 0,
                     {none, "浏览器安装成功: {B1}"},
                     {form("xterm", 'e')}, true});
        // Exit status 0 ends the search even when no browser appeared: xterm creates nothing, so
        // the result is false, yet neither another terminal nor zenity follows.
        t.push_back({"failing terminal, then the next",
                     {{"ukui-terminal", 1}, {"xterm", 0}}, true, true, 0,
                     {none, "终端 ukui-terminal 执行失败: 退出状态 1",
                      "浏览器安装成功，但未找到可执行文件"},
                     {form("ukui-terminal", 'e'), form("xterm", 'e')}, false});
        t.push_back({"terminal killed by a signal, then the next",
                     {{"uos-terminal", 0, -1, true}, {"konsole", 0, 3}}, true, true, 0,
                     {none, "终端 uos-terminal 执行失败: uos-terminal 被信号 15 终止",
                      "浏览器安装成功: {B3}"},
                     {form("uos-terminal", 'e'), form("konsole", 'e')}, true});
        // One shim serves both entries and fails both times, so the recorded arguments show the
        // change from `-e` to `--command`. zenity comes only after the last terminal has failed.
        t.push_back({"deepin-terminal in both places",
                     {{"deepin-terminal", 1}, {"gnome-terminal", 1}}, true, true, 0,
                     {none, "终端 deepin-terminal 执行失败: 退出状态 1",
                      "终端 gnome-terminal 执行失败: 退出状态 1",
                      "终端 deepin-terminal 执行失败: 退出状态 1"},
                     {form("deepin-terminal", 'e'), form("gnome-terminal", 'g'),
                      form("deepin-terminal", 'c'), {"zenity", kZenityArgs}},
                     false});
        t.push_back({"no terminal: zenity", {}, true, true, 0, {none},
                     {{"zenity", kZenityArgs}}, false});
        // Exit status 5 from zenity must change neither the output nor the result of the row
        // above.
        t.push_back({"no terminal: zenity status not consulted", {}, true, true, 5, {none},
                     {{"zenity", kZenityArgs}}, false});
        t.push_back({"no terminal, no zenity", {}, true, false, 0,
                     {none, "无法找到可用的终端程序，请手动安装chromium-browser：",
                      "sudo apt install chromium-browser"},
                     {}, false});
        // xterm is present but must not run, because without `which` it cannot be found; the
        // dialog is the only run expected.
        Scenario no_which{"which missing", {{"xterm", 0, 0}}, false, true, 0, {none}, {}, false};
        for (const auto &terminal : kTerminalOrder)
            no_which.lines.push_back("终端 " + terminal +
                                     " 执行失败: 无法启动 which: No such file or directory");
        no_which.runs = {{"zenity", kZenityArgs}};
        t.push_back(no_which);
        return t;
    }();
    return table;
}

// The expectations are written for Ubuntu's package name; on Debian the same places hold its own.
std::string for_package(std::string text, const std::string &package)
{
    // The search resumes behind the inserted name. With Ubuntu's name the text is replaced by
    // itself, so resuming at the same place would never end. 16 is the length of
    // "chromium-browser".
    for (auto at = text.find("chromium-browser"); at != std::string::npos;
         at = text.find("chromium-browser", at + package.size()))
        text.replace(at, 16, package);
    return text;
}

Lines for_package(Lines lines, const std::string &package)
{
    for (auto &line : lines)
        line = for_package(line, package);
    return lines;
}

std::string expand(std::string line, const Lines &paths)
{
    // Replaces the first occurrence of each key, which is enough as no expected line repeats one.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string key = "{B" + std::to_string(i) + "}";
        const auto at = line.find(key);
        if (at != std::string::npos)
            line.replace(at, key.size(), paths[i]);
    }
    return line;
}

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print both lists. The specialisations must be declared before the first
// comparison that uses them.
template <> char *toString(const Lines &lines)
{
    QStringList parts;
    for (const auto &line : lines)
        parts << QString::fromStdString(line);
    return QTest::toString(QStringLiteral("[") + parts.join(QStringLiteral(" | ")) +
                           QStringLiteral("]"));
}
template <> char *toString(const std::string &text)
{
    return QTest::toString(QString::fromStdString(text));
}
} // namespace QTest

class BrowserShimsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void xdg_open_status_is_the_answer_data();
    void xdg_open_status_is_the_answer();
    void xdg_open_missing_uses_the_opener_data();
    void xdg_open_missing_uses_the_opener();
    void xdg_open_hanging_is_killed_after_ten_seconds();
    void browser_present_installs_nothing();
    void desktop_opener_needs_a_gui_application();
    void installer_data();
    void installer();
};

void BrowserShimsTest::xdg_open_status_is_the_answer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("result");
    QTest::newRow("exit 0") << 0 << true;
    QTest::newRow("exit 3") << 3 << false;
}

void BrowserShimsTest::xdg_open_status_is_the_answer()
{
    QFETCH(int, status);
    QFETCH(bool, result);

    test::ShimPath shims;
    QVERIFY(shims.add("xdg-open", test::ShimBehaviour::exiting(status)));
    auto opener = std::make_shared<RecordingOpener>();
    SystemBrowserFallback browser(nullptr, opener, std::chrono::seconds(10));

    test::FdCapture out;
    // The space, `&` and quotes would be split or altered by a shell; arriving as one unchanged
    // argument shows that none is involved.
    const bool opened = browser.open_url("https://example.test/a b?c=1&d='2'");
    const Lines lines = out.lines();

    QCOMPARE(opened, result);
    QCOMPARE(lines, Lines{});
    // Once xdg-open has started, its status is final: even exit 3 does not hand the URL to the
    // opener.
    QVERIFY(opener->opened.empty());
    const auto calls = shims.calls_of("xdg-open");
    QCOMPARE(calls.size(), std::size_t(1));
    QCOMPARE(calls[0].args, Lines{"https://example.test/a b?c=1&d='2'"});
}

void BrowserShimsTest::xdg_open_missing_uses_the_opener_data()
{
    QTest::addColumn<bool>("opener_ok");
    QTest::newRow("opener succeeds") << true;
    QTest::newRow("opener fails") << false;
}

void BrowserShimsTest::xdg_open_missing_uses_the_opener()
{
    QFETCH(bool, opener_ok);

    test::ShimPath shims;   // PATH holds nothing, so no xdg-open
    BrowserPaths browsers;
    auto opener = std::make_shared<RecordingOpener>();
    opener->succeed = opener_ok;
    BrowserEnvironment env;
    env.opener = opener;
    env.executables = browsers.paths;
    // Present, so construction installs nothing.
    std::ofstream(browsers.paths[0]) << "";
    ::chmod(browsers.paths[0].c_str(), 0755);

    // Capture starts before construction, so the line about the browser found is part of the
    // expected output, ahead of the one from open_url().
    test::FdCapture out;
    BrowserControl control(env);
    const bool opened = control.open_url("https://example.test/pay");
    const Lines lines = out.lines();

    QCOMPARE(opened, opener_ok);
    QCOMPARE(lines, (Lines{"找到可用浏览器: " + browsers.paths[0],
                           "打开URL失败: 无法启动 xdg-open: No such file or directory"}));
    QCOMPARE(opener->opened, Lines{"https://example.test/pay"});
}

void BrowserShimsTest::xdg_open_hanging_is_killed_after_ten_seconds()
{
    TAVRIX_PLAIN_TIMING_ONLY();
    test::ShimPath shims;
    test::ShimBehaviour hang;
    // Far longer than the limit, so only being killed can end the shim in time.
    hang.sleep_seconds = 120;
    QVERIFY(shims.add("xdg-open", hang));
    BrowserPaths browsers;
    std::ofstream(browsers.paths[2]) << "";
    ::chmod(browsers.paths[2].c_str(), 0755);
    auto opener = std::make_shared<RecordingOpener>();
    BrowserEnvironment env;   // the real 10 s limit
    env.opener = opener;
    env.executables = browsers.paths;
    // Constructed before the capture starts, so the expected output holds the time-out message
    // alone.
    BrowserControl control(env);

    test::FdCapture out;
    const auto start = Clock::now();
    const bool opened = control.open_url("https://example.test/slow");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const Lines lines = out.lines();
    qInfo("a hanging xdg-open returned after %lld ms", static_cast<long long>(took));

    // The true result comes from the opener, which takes the URL after the time-out.
    QVERIFY(opened);
    QVERIFY(took >= 10000);
    QVERIFY(took < tavrix::test::scaled_ms(11500));
    QCOMPARE(lines, Lines{"打开URL失败: xdg-open 运行超时（10 秒），已被终止"});
    QCOMPARE(opener->opened, Lines{"https://example.test/slow"});
    const auto calls = shims.calls_of("xdg-open");
    QCOMPARE(calls.size(), std::size_t(1));
    // Shows that the hanging program was both killed and reaped, not merely abandoned.
    QVERIFY(process_gone(calls[0].pid));
}

void BrowserShimsTest::browser_present_installs_nothing()
{
    // Only the last path is an executable file; a non-executable file and an executable
    // directory before it count as absent.
    test::ShimPath shims;
    QVERIFY(shims.link("which", "/usr/bin/which"));
    QVERIFY(shims.add("xterm"));
    QVERIFY(shims.add("zenity"));
    BrowserPaths browsers;
    std::ofstream(browsers.paths[1]) << "";
    ::chmod(browsers.paths[1].c_str(), 0644);
    // A directory with mode 0755 passes a bare check of the execute bit, so the file type has to
    // be looked at as well.
    QVERIFY(::mkdir(browsers.paths[2].c_str(), 0755) == 0);
    std::ofstream(browsers.paths[3]) << "";
    ::chmod(browsers.paths[3].c_str(), 0755);
    BrowserEnvironment env;
    env.executables = browsers.paths;
    env.opener = std::make_shared<RecordingOpener>();

    test::FdCapture out;
    BrowserControl control(env);
    const bool present = control.check_and_install_browser();
    const Lines lines = out.lines();

    QVERIFY(present);
    // Printed twice: once by the constructor, once by the direct call.
    QCOMPARE(lines, (Lines{"找到可用浏览器: " + browsers.paths[3],
                           "找到可用浏览器: " + browsers.paths[3]}));
    QVERIFY(shims.calls().empty());

    // Without the last one the non-executable file does not stop the installation.
    ::chmod(browsers.paths[3].c_str(), 0644);
    test::FdCapture again;
    const bool installed = control.check_and_install_browser();
    const Lines second = again.lines();
    QVERIFY(!installed);
    // No apt-cache on this PATH, so nothing says the sources offer chromium-browser.
    QCOMPARE(second, (Lines{"未找到可用浏览器，准备安装chromium...",
                            "浏览器安装成功，但未找到可执行文件"}));
    // No shim had run before this second check, so the one recorded run belongs to it.
    QCOMPARE(shims.calls_of("xterm").size(), std::size_t(1));
}

void BrowserShimsTest::desktop_opener_needs_a_gui_application()
{
    // This test program runs without a QGuiApplication, so the desktop cannot take the URL:
    // with xdg-open missing as well, opening fails as a whole.
    test::ShimPath shims;
    SystemBrowserFallback browser(nullptr, nullptr, std::chrono::seconds(10));
    test::FdCapture out;
    const bool opened = browser.open_url("https://example.test/");
    const Lines lines = out.lines();
    QVERIFY(!opened);
    QCOMPARE(lines, Lines{"打开URL失败: 无法启动 xdg-open: No such file or directory"});

    const auto desktop = platform::make_desktop_url_opener()->open("https://example.test/");
    QVERIFY(!desktop);
    QVERIFY(!desktop.error().message.empty());
}

void BrowserShimsTest::installer_data()
{
    // apt-cache madison lists chromium-browser's versions where the sources have it (Ubuntu)
    // and prints nothing where apt knows the name only as a virtual package (Debian 12).
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("madison");
    QTest::addColumn<QString>("package");
    const QString ubuntu = "echo '  chromium-browser | 1:85.0.4183.83-0ubuntu2 | "
                           "http://archive.ubuntu.com/ubuntu focal/universe amd64 Packages'";
    // Each scenario gives two rows. A row carries the index, because a Scenario is not a type
    // known to Qt's test data.
    for (std::size_t i = 0; i < scenarios().size(); ++i) {
        QTest::addRow("%s, Ubuntu", scenarios()[i].name) << static_cast<int>(i) << ubuntu << "chromium-browser";
        QTest::addRow("%s, Debian", scenarios()[i].name) << static_cast<int>(i) << QString() << "chromium";
    }
}

void BrowserShimsTest::installer()
{
    QFETCH(int, index);
    QFETCH(QString, madison);
    QFETCH(QString, package);
    const Scenario &scenario = scenarios()[static_cast<std::size_t>(index)];
    const std::string name = package.toStdString();

    test::ShimPath shims;
    BrowserPaths browsers;
    test::ShimBehaviour apt_cache;
    apt_cache.shell_before = madison.toStdString();
    QVERIFY(shims.add("apt-cache", apt_cache));
    if (scenario.have_which)
        QVERIFY(shims.link("which", "/usr/bin/which"));
    if (scenario.have_zenity)
        QVERIFY(shims.add("zenity", test::ShimBehaviour::exiting(scenario.zenity_status)));
    for (const Terminal &terminal : scenario.terminals) {
        test::ShimBehaviour behaviour;
        behaviour.exit_status = terminal.status;
        if (terminal.creates >= 0)
            behaviour.shell_before = browsers.installs(terminal.creates);
        // `$$` is the shim's own shell, so the program ends by signal 15 before it reaches its
        // exit status.
        if (terminal.kill_itself)
            behaviour.shell_before += "kill -TERM $$";
        QVERIFY(shims.add(terminal.name, behaviour));
    }
    Lines expected_lines;
    // The package name is swapped first and the paths inserted afterwards. The other way round,
    // the file name chromium-browser behind {B1} would be rewritten on the Debian rows.
    for (const auto &line : scenario.lines)
        expected_lines.push_back(expand(for_package(line, name), browsers.paths));

    BrowserEnvironment env;
    env.executables = browsers.paths;
    env.opener = std::make_shared<RecordingOpener>();

    // Once through construction, once called directly for its result.
    std::unique_ptr<BrowserControl> control;
    // The controller made in round 0 is used again in round 1, and both rounds must print and run
    // the same. Only round 1 has a result to compare, as a constructor returns none.
    for (int round = 0; round < 2; ++round) {
        browsers.clear();
        shims.clear_calls();
        bool result = false;
        Lines lines;
        {
            test::FdCapture out;
            if (round == 0)
                control = std::make_unique<BrowserControl>(env);
            else
                result = control->check_and_install_browser();
            lines = out.lines();
        }
        QCOMPARE(lines, expected_lines);
        if (round == 1)
            QCOMPARE(result, scenario.result);

        auto calls = shims.calls();
        QVERIFY(!calls.empty());
        QCOMPARE(calls.front().program, std::string("apt-cache"));
        QCOMPARE(calls.front().args, (Lines{"madison", "chromium-browser"}));
        // The package query comes first in every scenario and is not listed in `runs`; dropping it
        // lines up the indexes of the two lists.
        calls.erase(calls.begin());
        QCOMPARE(calls.size(), scenario.runs.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            QCOMPARE(calls[i].program, scenario.runs[i].program);
            QCOMPARE(calls[i].args, for_package(scenario.runs[i].args, name));
        }
    }

    // The script reaches the terminal byte for byte.
    for (const auto &call : shims.calls_of("gnome-terminal")) {
        // Counts characters, not bytes: 315 with chromium-browser, 315 - 16 + 8 = 307 with
        // chromium. Only scenarios that run gnome-terminal get here, where the script is an
        // argument of its own.
        QCOMPARE(test::code_points(call.args.back()), std::size_t(315 - 16 + name.size()));
        QCOMPARE(call.args.back(), for_package(kInstallScript, name));
    }
}

// Creates no QGuiApplication, which desktop_opener_needs_a_gui_application() depends on.
QTEST_GUILESS_MAIN(BrowserShimsTest)
#include "test_browser_shims.moc"
