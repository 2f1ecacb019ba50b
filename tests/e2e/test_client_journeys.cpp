// The real client binary on a real X server, driven as a user drives it: started from a
// terminal, looked at, clicked and typed into through XTest, closed as a window manager closes
// a window. The client talks to the local answer service on the loopback port and with the CA
// that this build was configured with; each journey starts in fresh working, home and data
// directories, so the token file and the automated browser's profile are new every time.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/json.h"

#include "browser_processes.h"
#include "e2e_accessibility.h"
#include "e2e_clipboard.h"
#include "local_service.h"
#include "page_server.h"
#include "proc_reader.h"
#include "service/service_config.h"
#include "support/test_run.h"
#include "x11_driver.h"

using namespace tavrix;
using namespace tavrix::test;

namespace {

const QString MAIN_TITLE = QStringLiteral("Tavrix-Linux版本");
const QString OVERLAY_TITLE = QStringLiteral("答案结果");
const QRect MAIN_GEOMETRY(100, 100, 550, 900);
const QString LOOP_RUNNING = QStringLiteral("停止循环获取 (或按Shift+L)");
const QString LOOP_STOPPED = QStringLiteral("循环获取答案 (或按Shift+L)");

constexpr int WINDOW_WAIT_MS = 60000;   // start-up includes launching the browser after a login
// From WM_DELETE_WINDOW to the end of the process: the close sequence, then the browser's own
// quitting, which the client waits for up to 10 s.
constexpr int CLOSE_WAIT_MS = 15000;
// The part of a close that is the browser's own quitting: at most what the client waits for it.
constexpr int BROWSER_QUIT_MS = 10000;
constexpr int BROWSER_GONE_MS = 10000;
constexpr int REQUEST_WAIT_MS = 20000;
constexpr int TOOL_WAIT_MS = 20000;     // import, xprop
constexpr int PAGE_SETTLE_MS = 1000;    // the client's fixed wait before it reads a page

// ---------------------------------------------------------------------------------------------
// Tools run as a user would run them, each bounded.

struct ToolRun {
    bool ok = false;
    QString output;
    QString error;
};

ToolRun run_tool(const QString &program, const QStringList &arguments)
{
    ToolRun run;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(TOOL_WAIT_MS)) {
        run.error = program + QStringLiteral(": ") + process.errorString();
        return run;
    }
    if (!process.waitForFinished(TOOL_WAIT_MS)) {
        process.kill();
        process.waitForFinished(TOOL_WAIT_MS);
        run.error = program + QStringLiteral(" did not finish within %1 ms").arg(TOOL_WAIT_MS);
        return run;
    }
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        run.error = program + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError());
        return run;
    }
    run.ok = true;
    return run;
}

// ---------------------------------------------------------------------------------------------
// Pixels.

bool looks_blue_button(QRgb pixel)
{
    // The button blue in its three states: normal #3b82f6, hover #2563eb, pressed #1d4ed8.
    return qBlue(pixel) >= 200 && qRed(pixel) <= 80 && qGreen(pixel) >= 60 && qGreen(pixel) <= 150;
}

bool looks_white(QRgb pixel)
{
    return qRed(pixel) >= 250 && qGreen(pixel) >= 250 && qBlue(pixel) >= 250;
}

bool looks_dark(QRgb pixel)
{
    return qGray(pixel) < 150;
}

// Pixels of the brand blue #3b82f6 (the greeting), give or take anti-aliasing.
bool looks_brand_blue(QRgb pixel)
{
    return qAbs(qRed(pixel) - 59) < 40 && qAbs(qGreen(pixel) - 130) < 40 && qAbs(qBlue(pixel) - 246) < 30;
}

int count_pixels(const QImage &image, const QRect &area, bool (*predicate)(QRgb))
{
    int count = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += predicate(image.pixel(x, y)) ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Where things are inside the 550 x 900 main window. The layout is fixed; each spot has a probe
// point whose look is checked before the spot is used, so a moved layout fails with the
// widget's name instead of a click into nowhere.

enum class Look { Field, Button };

struct Spot {
    const char *name;
    QPoint click;
    QPoint probe;
    Look look;
};

// Login page
const Spot PHONE_FIELD{"手机号 field", {300, 120}, {470, 120}, Look::Field};
const Spot PASSWORD_FIELD{"密码 field", {300, 170}, {470, 170}, Look::Field};
const Spot CAPTCHA_FIELD{"验证码 field", {300, 219}, {470, 219}, Look::Field};
const Spot LOGIN_BUTTON{"登录 button", {193, 348}, {145, 348}, Look::Button};
const QRect CAPTCHA_IMAGE(121, 251, 96, 36);
// User page
const Spot URL_FIELD{"URL field", {200, 80}, {410, 80}, Look::Field};
const Spot OPEN_URL_BUTTON{"打开网页 button", {477, 80}, {440, 80}, Look::Button};
const Spot LOOP_BUTTON{"循环获取答案 button", {275, 533}, {50, 533}, Look::Button};
const Spot LOGOUT_BUTTON{"退出登录 button", {275, 639}, {50, 639}, Look::Button};
const QRect GREETING(40, 185, 260, 30);

// ---------------------------------------------------------------------------------------------
// Another account: the tests run as root, a user's desktop does not.

// The account the client runs as when a journey needs an ordinary user; made on first use.
const char *const TEST_ACCOUNT = "tavrix-e2e";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<Account> test_account(QString *error)
{
    if (!getpwnam(TEST_ACCOUNT)) {
        const ToolRun made = run_tool(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                                                  QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                                                                  QString::fromLatin1(TEST_ACCOUNT)});
        if (!made.ok) {
            *error = made.error;
            return std::nullopt;
        }
    }
    const passwd *entry = getpwnam(TEST_ACCOUNT);
    if (!entry) {
        *error = QStringLiteral("no account %1 after useradd").arg(QString::fromLatin1(TEST_ACCOUNT));
        return std::nullopt;
    }
    return Account{entry->pw_uid, entry->pw_gid};
}

// Starts its program as another account. Optionally in a user namespace that may create no
// further user namespaces, as on systems that forbid them to ordinary users: Chromium's
// sandbox then has nothing to stand on (Debian installs no setuid helper).
class AccountProcess : public QProcess {
public:
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    AccountProcess() { setChildProcessModifier([this] { in_child(); }); }
#endif

    void run_as(const Account &account, bool without_user_namespaces)
    {
        other_ = true;
        account_ = account;
        without_user_namespaces_ = without_user_namespaces;
        uid_map_ = QByteArray::number(account.uid) + ' ' + QByteArray::number(account.uid) + " 1\n";
        gid_map_ = QByteArray::number(account.gid) + ' ' + QByteArray::number(account.gid) + " 1\n";
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override { in_child(); }
#endif

private:
    // In the child, between fork and exec: system calls only.
    void in_child()
    {
        if (!other_)
            return;
        if (::setgroups(1, &account_.gid) != 0 || ::setgid(account_.gid) != 0 || ::setuid(account_.uid) != 0)
            ::_exit(126);
        if (!without_user_namespaces_)
            return;
        // The uid change made the process undumpable, which would keep its own map files from it.
        ::prctl(PR_SET_DUMPABLE, 1);
        // Refused already (inside a chroot, say, where the kernel gives no process a user
        // namespace): the client and its browser are as wanted here.
        if (::unshare(CLONE_NEWUSER) != 0)
            return;
        if (!put("/proc/self/uid_map", uid_map_) ||
            !put("/proc/self/setgroups", deny_) || !put("/proc/self/gid_map", gid_map_) ||
            !put("/proc/sys/user/max_user_namespaces", none_))
            ::_exit(126);
    }

    static bool put(const char *path, const QByteArray &text)
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
        ::close(fd);
        return ok;
    }

    bool other_ = false;
    Account account_;
    bool without_user_namespaces_ = false;
    // Made before the fork: the child allocates nothing.
    QByteArray uid_map_;
    QByteArray gid_map_;
    const QByteArray deny_ = "deny";
    const QByteArray none_ = "0";
};

// ---------------------------------------------------------------------------------------------
// One run of the client binary in directories of its own. Whatever happens, the client and the
// processes it started are gone when this goes.

class ClientRun {
public:
    ClientRun() { root_.setAutoRemove(true); }

    ~ClientRun() { kill_all(); }

    bool valid() const { return root_.isValid(); }
    QString work_dir() const { return root_.filePath(QStringLiteral("work")); }
    QString token_path() const { return root_.filePath(QStringLiteral("work/token.txt")); }
    pid_t pid() const { return pid_; }
    bool running() const { return process_.state() != QProcess::NotRunning; }

    bool write_token(const std::string &token)
    {
        QDir().mkpath(work_dir());
        QFile file(token_path());
        if (!file.open(QIODevice::WriteOnly))
            return false;
        return file.write(token.data(), static_cast<qint64>(token.size())) == static_cast<qint64>(token.size());
    }

    // The client publishes its widgets for a screen reader on a session bus of its own. Each
    // start gets a new bus: Qt only publishes when the accessibility bus comes up after the
    // program started, not when it was there already.
    void enable_screen_reader() { screen_reader_ = true; }

    // The client runs as account, which owns the run's directories and reads the X display
    // through a copy of the test's X authority. A session bus of root's would refuse it, so
    // such a run has no screen reader.
    void run_as(const Account &account, bool without_user_namespaces = false)
    {
        account_ = account;
        screen_reader_ = false;
        process_.run_as(account, without_user_namespaces);
    }

    // The automated browser's profile: $XDG_DATA_HOME/tavrix/browser-profile.
    QString profile_dir() const { return root_.filePath(QStringLiteral("data/tavrix/browser-profile")); }

    bool send_signal(int signal_number) { return pid_ > 0 && ::kill(pid_, signal_number) == 0; }
    QString bus_address() const { return bus_ ? bus_->session_address() : QString(); }

    // Makes the browser of this run trust the CA, as a user does with certutil, so pages signed
    // by it open without a warning. Chromium reads $HOME/.pki/nssdb.
    bool trust_ca(const QString &ca_file, QString *error)
    {
        const QString db = root_.filePath(QStringLiteral("home/.pki/nssdb"));
        if (!QDir().mkpath(db)) {
            *error = QStringLiteral("cannot create ") + db;
            return false;
        }
        const ToolRun create = run_tool(QStringLiteral("certutil"), {QStringLiteral("-d"), QStringLiteral("sql:") + db,
                                                                     QStringLiteral("-N"), QStringLiteral("--empty-password")});
        const ToolRun add = create.ok ? run_tool(QStringLiteral("certutil"),
                                                 {QStringLiteral("-d"), QStringLiteral("sql:") + db, QStringLiteral("-A"),
                                                  QStringLiteral("-t"), QStringLiteral("C,,"), QStringLiteral("-n"),
                                                  QStringLiteral("tavrix-local"), QStringLiteral("-i"), ca_file})
                                      : create;
        if (!add.ok)
            *error = add.error;
        return add.ok;
    }

    // Starts the client; a second start after the first one ended runs it again in the same
    // directories, as a user starting it again from the same terminal.
    bool start(QString *error)
    {
        for (const char *sub : {"work", "home", "data"}) {
            if (!QDir().mkpath(root_.filePath(QString::fromLatin1(sub)))) {
                *error = QStringLiteral("cannot create ") + root_.filePath(QString::fromLatin1(sub));
                return false;
            }
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The client must choose the X11 platform itself, whatever the user had set.
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), root_.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root_.filePath(QStringLiteral("data")));
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        environment.remove(QStringLiteral("XDG_CACHE_HOME"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        if (screen_reader_) {
            bus_ = std::make_unique<AccessibilityBus>();
            if (!bus_->start(error))
                return false;
            bus_->apply_to(&environment);
        }
        if (account_) {
            const QString authority = qEnvironmentVariable("XAUTHORITY");
            const QString copy = root_.filePath(QStringLiteral("home/.Xauthority"));
            if (!authority.isEmpty() && !QFile::exists(copy) && !QFile::copy(authority, copy)) {
                *error = QStringLiteral("cannot copy the X authority ") + authority;
                return false;
            }
            if (!authority.isEmpty())
                environment.insert(QStringLiteral("XAUTHORITY"), copy);
            // A runtime directory is its owner's alone; the user's session would have its own.
            environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            const ToolRun owned = run_tool(QStringLiteral("chown"), {QStringLiteral("-R"),
                                                                     QStringLiteral("%1:%2").arg(account_->uid).arg(account_->gid),
                                                                     root_.path()});
            if (!owned.ok) {
                *error = owned.error;
                return false;
            }
        }
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(work_dir());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(log_path(), QIODevice::Append);
        process_.start(QStringLiteral(TAVRIX_TEST_BIN_DIR "/tavrix"), QStringList());
        if (!process_.waitForStarted(TOOL_WAIT_MS)) {
            *error = QStringLiteral("cannot start the client: ") + process_.errorString();
            return false;
        }
        pid_ = static_cast<pid_t>(process_.processId());
        return true;
    }

    // Waits up to timeout_ms for the process to end; the time it took, or -1.
    qint64 wait_for_exit(int timeout_ms)
    {
        QElapsedTimer timer;
        timer.start();
        if (!process_.waitForFinished(timeout_ms))
            return -1;
        return timer.elapsed();
    }

    bool exited_cleanly() const
    {
        return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }

    QString exit_description() const
    {
        if (process_.state() != QProcess::NotRunning)
            return QStringLiteral("still running");
        if (process_.exitStatus() != QProcess::NormalExit)
            return QStringLiteral("crashed or was killed");
        return QStringLiteral("exit status %1").arg(process_.exitCode());
    }

    QString output() const
    {
        QFile file(log_path());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    void kill_all()
    {
        if (pid_ > 0 && running()) {
            const std::vector<pid_t> tree = descendants(pid_);
            process_.kill();
            process_.waitForFinished(CLOSE_WAIT_MS);
            for (pid_t pid : tree)
                ::kill(pid, SIGKILL);
        }
        // Browsers that outlived a client that did end: the next journey needs a clean screen.
        for (pid_t pid : browsers_seen_) {
            if (alive(pid) && runs_chromium(pid))
                ::kill(pid, SIGKILL);
        }
    }

    // Chromium processes below the client now; remembered for kill_all().
    std::vector<pid_t> browsers()
    {
        std::vector<pid_t> tree = browser_tree(pid_);
        browsers_seen_.insert(tree.begin(), tree.end());
        return tree;
    }

private:
    QString log_path() const { return root_.filePath(QStringLiteral("client.log")); }

    QTemporaryDir root_;
    bool screen_reader_ = false;
    std::optional<Account> account_;
    std::unique_ptr<AccessibilityBus> bus_;
    AccountProcess process_;
    pid_t pid_ = 0;
    std::set<pid_t> browsers_seen_;
};

const RecordedRequest *find_request(const std::vector<RecordedRequest> &log, const std::string &method,
                                    const std::string &path)
{
    for (const RecordedRequest &request : log)
        if (request.method == method && request.path == path)
            return &request;
    return nullptr;
}

int index_of(const std::vector<RecordedRequest> &log, const std::string &method, const std::string &path)
{
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].method == method && log[i].path == path)
            return static_cast<int>(i);
    return -1;
}

int count_requests(const std::vector<RecordedRequest> &log, const std::string &method, const std::string &path)
{
    int count = 0;
    for (const RecordedRequest &request : log)
        count += request.method == method && request.path == path ? 1 : 0;
    return count;
}

QString describe_log(const std::vector<RecordedRequest> &log)
{
    QStringList lines;
    for (const RecordedRequest &request : log)
        lines << QString::fromStdString(request.method + " " + request.path);
    return lines.join(QStringLiteral(", "));
}

} // namespace

class ClientJourneysTest : public QObject {
    Q_OBJECT

    LocalService service;
    PageServer pages;
    X11Driver x11;
    QString shots;
    std::unique_ptr<ClientRun> run;
    QElapsedTimer journey_time;
    std::unique_ptr<AccessibilityReader> screen_reader;
    QString screen_reader_bus;    // the bus screen_reader is connected to
    QString accessibility_error;  // why the client's widgets cannot be read, or empty

    // ---- service log -------------------------------------------------------------------------

    std::vector<RecordedRequest> request_log()
    {
        return service.requests().value_or(std::vector<RecordedRequest>{});
    }

    // ---- windows -----------------------------------------------------------------------------

    std::optional<X11Window> wait_for_window(const QString &title, const std::vector<pid_t> &pids, int timeout_ms)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            if (auto window = x11.find_viewable(title, pids))
                return window;
            QTest::qWait(20);
        } while (timer.elapsed() < timeout_ms && run->running());
        return x11.find_viewable(title, pids);
    }

    std::optional<X11Window> wait_for_main_window()
    {
        return wait_for_window(MAIN_TITLE, {run->pid()}, WINDOW_WAIT_MS);
    }

    // The browser's own window: a big mapped top-level of one of the client's Chromium processes.
    std::optional<X11Window> browser_window()
    {
        const std::vector<pid_t> browsers = run->browsers();
        for (const X11Window &window : x11.top_level_windows()) {
            if (!window.viewable || window.geometry.width() < 300 || window.geometry.height() < 300)
                continue;
            for (pid_t pid : browsers)
                if (window.pid == pid)
                    return window;
        }
        return std::nullopt;
    }

    // The browser's window once the browser has activated it: Chromium raises its new window
    // and takes the keyboard focus shortly after mapping it, which would take the focus from
    // whatever the test is typing into. Browsers that never take the focus are waited for a
    // bounded time only.
    std::optional<X11Window> wait_for_settled_browser_window()
    {
        auto window = wait_for_browser_window();
        if (!window)
            return window;
        // Out of the main window's way, as a user would drag it, so the two do not fight over the
        // same part of the screen.
        if (window->geometry.intersects(MAIN_GEOMETRY)) {
            x11.move(window->id, MAIN_GEOMETRY.right() + 20, window->geometry.y());
            if (const auto moved = x11.describe(window->id))
                window = moved;
        }
        QElapsedTimer timer;
        timer.start();
        while (!x11.has_focus(window->id) && timer.elapsed() < 10000 && run->running())
            QTest::qWait(50);
        return window;
    }

    std::optional<X11Window> wait_for_browser_window(const QString &title_prefix = QString())
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < WINDOW_WAIT_MS && run->running()) {
            const auto window = browser_window();
            if (window && window->title.startsWith(title_prefix))
                return window;
            QTest::qWait(50);
        }
        return std::nullopt;
    }

    QRgb pixel_at(const X11Window &window, QPoint point)
    {
        const QImage image = x11.grab(QRect(window.geometry.topLeft() + point, QSize(1, 1)));
        return image.isNull() ? qRgb(0, 0, 0) : image.pixel(0, 0);
    }

    // Waits (bounded) until the spot's probe looks as it should: the page is showing and painted.
    bool spot_ready(const X11Window &window, const Spot &spot, QString *why)
    {
        QElapsedTimer timer;
        timer.start();
        QRgb seen = 0;
        do {
            seen = pixel_at(window, spot.probe);
            if (spot.look == Look::Field ? looks_white(seen) : looks_blue_button(seen))
                return true;
            QTest::qWait(50);
        } while (timer.elapsed() < 5000);
        *why = QStringLiteral("the %1 is not where the layout puts it: pixel (%2,%3) of the window is %4")
                   .arg(QString::fromUtf8(spot.name))
                   .arg(spot.probe.x())
                   .arg(spot.probe.y())
                   .arg(QColor(seen).name());
        return false;
    }

    // Brings the window to the front with the keyboard focus, as a click on its title would. The
    // browser may raise its own window at any time after it started, so this is done before
    // every use of the window.
    bool ensure_in_front(const X11Window &window, QString *why)
    {
        QElapsedTimer timer;
        timer.start();
        while (!x11.is_on_top(window.id)) {
            if (timer.elapsed() > 5000) {
                *why = QStringLiteral("cannot bring window \"%1\" to the front").arg(window.title);
                return false;
            }
            x11.raise(window.id);
            QTest::qWait(50);
        }
        return x11.focus(window.id, why);
    }

    bool click_spot(const X11Window &window, const Spot &spot, QString *why)
    {
        if (!ensure_in_front(window, why) || !spot_ready(window, spot, why))
            return false;
        const QPoint at = window.geometry.topLeft() + spot.click;
        return x11.click(at.x(), at.y(), why);
    }

    // Clicks into a field of the window and types there, with the window in front all along.
    // The browser may also take the keyboard focus in the middle of the typing (it activates its
    // window more than once while it starts); then the user clicks back, selects what landed in
    // the field and types it again. With replace, what the field held before is selected first
    // and typed over.
    bool type_into(const X11Window &window, const Spot &field, const QString &text, QString *why, bool replace = false)
    {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            if (!click_spot(window, field, why))
                return false;
            if ((replace || attempt > 1) && !x11.chord({QStringLiteral("Control_L"), QStringLiteral("a")}, why))
                return false;
            QString lost;
            if (x11.type_text(text, &lost, window.id) && x11.has_focus(window.id))
                return true;
            qInfo("typing into the %s again: %s", field.name, qPrintable(lost));
        }
        *why = QStringLiteral("the keyboard focus kept leaving the window while \"%1\" was typed into the %2")
                   .arg(text, QString::fromUtf8(field.name));
        return false;
    }

    // ---- what a screen reader reads -----------------------------------------------------------

    std::optional<std::vector<AccessibleNode>> read_screen(QString *why)
    {
        if (!accessibility_error.isEmpty()) {
            *why = accessibility_error;
            return std::nullopt;
        }
        // Connected once the client runs, so that the reader does not start the accessibility
        // bus before the client looked for it.
        if (!screen_reader || screen_reader_bus != run->bus_address()) {
            screen_reader = std::make_unique<AccessibilityReader>();
            screen_reader_bus.clear();
            if (!screen_reader->connect(run->bus_address(), why))
                return std::nullopt;
            screen_reader_bus = run->bus_address();
        }
        return screen_reader->showing_nodes(run->pid(), why);
    }

    // Waits until a showing widget of the client satisfies found; the matching node, or nothing
    // with *why saying what was on screen instead.
    std::optional<AccessibleNode> wait_for_node(const std::function<bool(const AccessibleNode &)> &found,
                                                const QString &what, int timeout_ms, QString *why)
    {
        QElapsedTimer timer;
        timer.start();
        QString last_error;
        std::vector<AccessibleNode> last;
        do {
            QString error;
            if (const auto nodes = read_screen(&error)) {
                for (const AccessibleNode &node : *nodes)
                    if (node.showing && found(node))
                        return node;
                last = *nodes;
                last_error.clear();
            } else {
                last_error = error;
            }
            QTest::qWait(100);
        } while (timer.elapsed() < timeout_ms && run->running() && accessibility_error.isEmpty());
        *why = QStringLiteral("%1 not on screen within %2 ms%3; the client showed:\n%4")
                   .arg(what)
                   .arg(timeout_ms)
                   .arg(last_error.isEmpty() ? QString() : QStringLiteral(" (") + last_error + QStringLiteral(")"),
                        describe_nodes(last));
        return std::nullopt;
    }

    bool wait_for_button(const QString &text, int timeout_ms, QString *why)
    {
        return wait_for_node([&](const AccessibleNode &node) { return node.role == ATSPI_ROLE_PUSH_BUTTON && node.name == text; },
                             QStringLiteral("the button \"%1\"").arg(text), timeout_ms, why)
            .has_value();
    }

    // A label (the status line, the account lines) with exactly this text.
    bool wait_for_label(const QString &text, int timeout_ms, QString *why)
    {
        return wait_for_node([&](const AccessibleNode &node) { return node.role == ATSPI_ROLE_LABEL && node.name == text; },
                             QStringLiteral("the text \"%1\"").arg(text), timeout_ms, why)
            .has_value();
    }

    // Clicks the button labelled name where the screen reader says it is, with its window in
    // front; a button of the main window must also look enabled there.
    bool click_button(const X11Window &window, const QString &name, QString *why)
    {
        if (!ensure_in_front(window, why))
            return false;
        const auto button = wait_for_node(
            [&](const AccessibleNode &node) {
                return node.role == ATSPI_ROLE_PUSH_BUTTON && node.name == name && window.geometry.contains(node.extents);
            },
            QStringLiteral("the button \"%1\" inside window \"%2\"").arg(name, window.title),
            int(tavrix::test::scaled_ms(5000)), why);
        if (!button)
            return false;
        if (window.title == MAIN_TITLE) {
            // Painted, and in the colour of an enabled button. A window just raised over another
            // may take a moment to repaint on a loaded machine, and the answer overlay, which a
            // running loop raises after every pass, may have come over the button again.
            const QPoint edge = QPoint(button->extents.left() + 3, button->extents.center().y()) - window.geometry.topLeft();
            QElapsedTimer painted;
            painted.start();
            QRgb seen = pixel_at(window, edge);
            while (!looks_blue_button(seen) && painted.elapsed() < 5000) {
                if (!x11.is_on_top(window.id))
                    x11.raise(window.id);
                QTest::qWait(50);
                seen = pixel_at(window, edge);
            }
            if (!looks_blue_button(seen)) {
                *why = QStringLiteral("the button \"%1\" does not look enabled: %2").arg(name, QColor(seen).name());
                return false;
            }
        }
        const QPoint at = button->extents.center();
        return x11.click(at.x(), at.y(), why);
    }

    // The text shown in the answer overlay's text area.
    std::optional<QString> overlay_text(QString *why)
    {
        const auto nodes = read_screen(why);
        if (!nodes)
            return std::nullopt;
        bool inside = false;
        int window_depth = 0;
        for (const AccessibleNode &node : *nodes) {
            if (inside && node.depth <= window_depth)
                break;
            if (!inside && node.name == OVERLAY_TITLE && node.depth == 1) {
                inside = true;
                window_depth = node.depth;
                continue;
            }
            if (inside && node.role == ATSPI_ROLE_TEXT)
                return screen_reader->text_of(run->pid(), node.path, why);
        }
        *why = QStringLiteral("no answer text area on screen:\n") + describe_nodes(*nodes);
        return std::nullopt;
    }

    // Waits until the overlay's text area holds exactly text; the time it took, or -1.
    qint64 wait_for_overlay_text(const QString &text, int timeout_ms, QString *why)
    {
        QElapsedTimer timer;
        timer.start();
        QString seen;
        do {
            QString error;
            if (const auto shown = overlay_text(&error)) {
                if (*shown == text)
                    return timer.elapsed();
                seen = QStringLiteral("\"") + *shown + QStringLiteral("\"");
            } else {
                seen = error;
            }
            QTest::qWait(50);
        } while (timer.elapsed() < timeout_ms && run->running());
        *why = QStringLiteral("the overlay did not show \"%1\" within %2 ms; it showed %3").arg(text).arg(timeout_ms).arg(seen);
        return -1;
    }

    // ---- screenshots -------------------------------------------------------------------------

    QImage screenshot(const QString &name)
    {
        const QString path = QDir(shots).filePath(name + QStringLiteral(".png"));
        const ToolRun grab = run_tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
        if (!grab.ok) {
            qWarning("screenshot %s failed: %s", qPrintable(name), qPrintable(grab.error));
            return QImage();
        }
        return QImage(path);
    }

    // ---- steps shared by journeys ------------------------------------------------------------

    // A run whose token file holds a fresh token of the demo account.
    void start_logged_in(X11Window *main_window, std::string *token = nullptr)
    {
        const auto issued = service.issue_token(DEMO_PHONE);
        QVERIFY2(issued, service.last_error().c_str());
        QVERIFY(run->write_token(*issued));
        if (token)
            *token = *issued;
        QString error;
        QVERIFY2(run->start(&error), qPrintable(error));
        const auto window = wait_for_main_window();
        QVERIFY2(window, qPrintable("no main window appeared; client output:\n" + run->output()));
        *main_window = *window;
    }

    // Everything the client printed (standard output and error, every start of this run) is free
    // of the login token.
    void expect_token_never_printed(const QByteArray &token)
    {
        QVERIFY(!token.isEmpty());
        const QString output = run->output();
        QVERIFY2(!output.contains(QString::fromUtf8(token)),
                 qPrintable("the client printed its login token:\n" + output));
    }

    // Types the page's address into the URL row and clicks 打开网页; waits until the browser
    // shows the page (its title in the browser window's title).
    void open_page_through_url_row(const X11Window &main_window, const std::string &path, const QString &title)
    {
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window");
        QString why;
        QVERIFY2(ensure_in_front(main_window, &why), qPrintable(why));
        QVERIFY2(type_into(main_window, URL_FIELD,
                           QStringLiteral("127.0.0.1:%1%2").arg(pages.port()).arg(QString::fromStdString(path)), &why),
                 qPrintable(why));
        const int hits_before = pages.hits(path);
        QVERIFY2(click_spot(main_window, OPEN_URL_BUTTON, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(pages.hits(path) > hits_before, "the browser never asked for the page",
                                  REQUEST_WAIT_MS);
        QVERIFY2(wait_for_browser_window(title), "the browser window never showed the page's title");
    }

    // Types a new loop interval into its field, which lies between its label and the start button.
    bool set_loop_interval(const X11Window &window, int seconds, QString *why)
    {
        if (!ensure_in_front(window, why))
            return false;
        auto inside = [&window](const AccessibleNode &node) { return window.geometry.contains(node.extents); };
        const auto label = wait_for_node(
            [&](const AccessibleNode &node) {
                return node.role == ATSPI_ROLE_LABEL && node.name == QStringLiteral("循环间隔(秒):") && inside(node);
            },
            QStringLiteral("the loop interval's label"), 5000, why);
        const auto start = label ? wait_for_node(
                                       [&](const AccessibleNode &node) {
                                           return node.role == ATSPI_ROLE_PUSH_BUTTON &&
                                                  node.name == QStringLiteral("开始循环获取") && inside(node);
                                       },
                                       QStringLiteral("the loop's start button"), 5000, why)
                                 : std::nullopt;
        if (!start)
            return false;
        const QPoint centre =
            QPoint((label->extents.right() + start->extents.left()) / 2, label->extents.center().y()) -
            window.geometry.topLeft();
        // Probed right of the digits the field holds.
        const Spot field{"loop interval field", centre, centre + QPoint(18, 0), Look::Field};
        return type_into(window, field, QString::number(seconds), why, true);
    }

    // Gives the browser the focus and types Shift+Q there; *pressed: when Q went down.
    void shift_key_in_browser(const char *letter, std::chrono::steady_clock::time_point *pressed = nullptr)
    {
        const auto browser = browser_window();
        QVERIFY2(browser, "the automated browser has no window");
        QString why;
        x11.raise(browser->id);
        QVERIFY2(x11.focus(browser->id, &why), qPrintable(why));
        // A click on an empty part of the page, so the keys go to the page and not to the
        // browser's address bar.
        const QPoint page = browser->geometry.topLeft() + QPoint(browser->geometry.width() / 2, browser->geometry.height() * 2 / 3);
        QVERIFY2(x11.click(page.x(), page.y(), &why), qPrintable(why));
        QVERIFY2(x11.has_focus(browser->id), "the browser lost the keyboard focus");
        QVERIFY2(x11.chord({QStringLiteral("Shift_L"), QString::fromLatin1(letter)}, &why, pressed), qPrintable(why));
    }

    // Those of the browser processes still running once they have had BROWSER_GONE_MS to end.
    std::vector<pid_t> browsers_left(const std::vector<pid_t> &browsers)
    {
        QElapsedTimer gone;
        gone.start();
        std::vector<pid_t> left;
        do {
            left.clear();
            for (pid_t pid : browsers)
                if (alive(pid) && runs_chromium(pid))
                    left.push_back(pid);
            if (!left.empty())
                QTest::qWait(100);
        } while (!left.empty() && gone.elapsed() < BROWSER_GONE_MS);
        return left;
    }

    // Closes the main window as a window manager does; the time until the process ended.
    qint64 close_politely(const X11Window &main_window, int bound_ms = CLOSE_WAIT_MS)
    {
        QString why;
        if (!x11.send_delete_window(main_window.id, &why)) {
            qWarning("%s", qPrintable(why));
            return -1;
        }
        return run->wait_for_exit(scaled_ms(bound_ms));
    }

    void expect_clean_close(const X11Window &main_window, const char *journey)
    {
        const qint64 took = close_politely(main_window);
        QVERIFY2(took >= 0, qPrintable(QStringLiteral("the client did not end within %1 ms of WM_DELETE_WINDOW")
                                           .arg(CLOSE_WAIT_MS)));
        QVERIFY2(run->exited_cleanly(), qPrintable(run->exit_description() + "; output:\n" + run->output()));
        qInfo("%s: WM_DELETE_WINDOW to process end: %lld ms", journey, took);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QUrl base(QStringLiteral(TAVRIX_DEFAULT_API_BASE));
        const QString host = base.host();
        const bool loopback = host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
                              host == QLatin1String("::1");
        const QString ca_file = QStringLiteral(TAVRIX_DEFAULT_CA_FILE);
        if (!loopback || base.port() <= 0 || ca_file.isEmpty())
            TAVRIX_REQUIRE_PART("the client is built for " TAVRIX_DEFAULT_API_BASE "; the end-to-end tests need a build "
                  "configured with -DTAVRIX_API_BASE=https://127.0.0.1:<port>/api and "
                  "-DTAVRIX_CA_FILE=<build>/e2e-service/ca.pem (see scripts/test.sh)");
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QFAIL("needs an X display: run under xvfb-run");
        for (const char *tool : {"import", "xprop"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool))));

        QString error;
        QVERIFY2(x11.open(&error), qPrintable(error));
        // The whole main window with room for the browser beside it, and colours that the pixel
        // checks can tell apart.
        if (x11.screen_size().width() < 1280 || x11.screen_size().height() < MAIN_GEOMETRY.bottom() + 1 ||
            x11.screen_depth() < 24)
            QFAIL(qPrintable(QStringLiteral("the screen is %1x%2x%3; run under xvfb-run -s \"-screen 0 1920x1080x24\"")
                                 .arg(x11.screen_size().width())
                                 .arg(x11.screen_size().height())
                                 .arg(x11.screen_depth())));

        const QString state_dir = QFileInfo(ca_file).absolutePath();
        QVERIFY2(QDir().mkpath(state_dir), qPrintable("cannot create " + state_dir));
        // The port is fixed by the build; another run of these tests may still hold it.
        QElapsedTimer timer;
        timer.start();
        while (!service.start_at(base.port(), state_dir, &error)) {
            if (timer.elapsed() > 60000)
                QFAIL(qPrintable(QStringLiteral("the local service cannot run on port %1: %2").arg(base.port()).arg(error)));
            QTest::qWait(2000);
        }
        QCOMPARE(QString::fromStdString(service.ca_file()), QFileInfo(ca_file).absoluteFilePath());

        std::string page_error;
        QVERIFY2(pages.start("127.0.0.1", &page_error), page_error.c_str());
        pages.set_page("/question",
                       "<html><head><meta charset=\"utf-8\"><title>E2E题目</title></head>"
                       "<body><p>第7题：水的化学式是什么？</p></body></html>");

        pages.set_page("/question2",
                       "<html><head><meta charset=\"utf-8\"><title>E2E第二题</title></head>"
                       "<body><p>第8题：一年有几个季节？</p></body></html>");

        // The last step of every journey is kept as a picture in the build tree, for CI to show.
        const QByteArray wanted = qgetenv("TAVRIX_E2E_SCREENSHOTS");
        shots = wanted.isEmpty() ? QDir::cleanPath(QStringLiteral(TAVRIX_TEST_BIN_DIR "/../e2e-screenshots"))
                                 : QString::fromLocal8Bit(wanted);
        QVERIFY2(QDir().mkpath(shots), qPrintable("cannot create " + shots));

        // The texts on screen are read as a screen reader reads them. Journeys that need it fail
        // with the reason when this cannot be had; the others do not need it.
        {
            AccessibilityBus trial;
            trial.start(&accessibility_error);
        }
        if (!accessibility_error.isEmpty())
            qWarning("no screen reader view of the client: %s", qPrintable(accessibility_error));
    }

    void cleanupTestCase()
    {
        run.reset();
        pages.stop();
        service.stop();
        screen_reader.reset();
        qInfo("screenshots are in %s", qPrintable(shots));
    }

    void init()
    {
        QVERIFY2(service.reset(), service.last_error().c_str());
        QVERIFY2(service.set_coins(DEMO_PHONE, DEMO_COINS), service.last_error().c_str());
        journey_time.start();
        run = std::make_unique<ClientRun>();
        QVERIFY(run->valid());
        if (accessibility_error.isEmpty())
            run->enable_screen_reader();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && run) {
            qInfo("client output:\n%s", qPrintable(run->output()));
            if (run->running())
                screenshot(QStringLiteral("failed-%1").arg(QString::fromLatin1(QTest::currentTestFunction())));
        }
        run.reset();
        qInfo("journey time: %lld ms", journey_time.elapsed());
    }

    // Journey 1: started from a terminal with a Qt platform that would show nothing, the client
    // still opens its X window, on the login page, and ends with status 0 when closed.
    void start_shows_the_login_window_and_close_ends_the_process()
    {
        QString error;
        QElapsedTimer started;
        started.start();
        QVERIFY2(run->start(&error), qPrintable(error));
        const auto window = wait_for_main_window();
        QVERIFY2(window, qPrintable("no X window titled " + MAIN_TITLE + " appeared; client output:\n" + run->output()));
        qInfo("start to mapped main window: %lld ms", started.elapsed());

        QCOMPARE(window->geometry, MAIN_GEOMETRY);
        const ToolRun hints = run_tool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->id),
                                                                 QStringLiteral("WM_NORMAL_HINTS")});
        QVERIFY2(hints.ok, qPrintable(hints.error));
        QVERIFY2(hints.output.contains(QStringLiteral("program specified minimum size: 500 by 800")),
                 qPrintable("WM_NORMAL_HINTS: " + hints.output));

        // The captcha is fetched while the window is built; the announcements follow on their own.
        QTRY_VERIFY2_WITH_TIMEOUT(index_of(request_log(), "GET", "/api/tutorial") >= 0 &&
                                      index_of(request_log(), "GET", "/api/notifications") >= 0,
                                  qPrintable("announcements not fetched; log: " + describe_log(request_log())),
                                  REQUEST_WAIT_MS);
        const std::vector<RecordedRequest> log = request_log();
        QVERIFY2(find_request(log, "GET", "/api/captcha"), qPrintable(describe_log(log)));
        QVERIFY2(!find_request(log, "GET", "/api/user-info"),
                 qPrintable("a start without a token asked for user data: " + describe_log(log)));
        QVERIFY2(run->browsers().empty(), "a browser was started before anyone logged in");

        QString why;
        QVERIFY2(spot_ready(*window, LOGIN_BUTTON, &why), qPrintable(why));
        const QImage shot = screenshot(QStringLiteral("1-login-page"));
        QVERIFY2(!shot.isNull(), "import -window root gave no picture");
        const QImage inside = shot.copy(MAIN_GEOMETRY);
        // Letters and noise of the captcha are dark; an empty captcha box is white with a light
        // grey border.
        const int dark = count_pixels(inside, CAPTCHA_IMAGE, looks_dark);
        QVERIFY2(dark >= 60, qPrintable(QStringLiteral("the captcha box shows no captcha (%1 dark pixels)").arg(dark)));
        QVERIFY2(looks_white(inside.pixel(PHONE_FIELD.probe)), "the phone field is not on screen");
        // The window is drawn without OpenGL: no GL driver (on this display Mesa's software one,
        // with LLVM behind it) is loaded into the client.
        QString maps_error;
        const std::optional<QByteArray> mapped = read_proc_file(run->pid(), "maps", &maps_error);
        QVERIFY2(mapped, qPrintable(maps_error));
        QVERIFY2(!mapped->contains("_dri.so") && !mapped->contains("libLLVM"),
                 "the client loaded an OpenGL driver it never draws with");

        expect_clean_close(*window, "start and close");
        QVERIFY2(!QFile::exists(run->token_path()), "a token file appeared without a login");
    }

    // Journey 2: with a saved token the client logs in by itself, shows the user page and starts
    // the automated browser as its own child.
    void saved_token_logs_in_and_starts_the_browser()
    {
        X11Window window;
        std::string token;
        start_logged_in(&window, &token);
        if (QTest::currentTestFailed())
            return;

        // The window comes up before its start-up requests are answered: both are waited for.
        QTRY_VERIFY2_WITH_TIMEOUT(index_of(request_log(), "GET", "/api/captcha") >= 0,
                                  qPrintable("no captcha request: " + describe_log(request_log())), REQUEST_WAIT_MS);
        const std::vector<RecordedRequest> log = request_log();
        const int user_info = index_of(log, "GET", "/api/user-info");
        QVERIFY2(user_info >= 0, qPrintable("no user-info request: " + describe_log(log)));
        QCOMPARE(QString::fromStdString(log[user_info].headers.at("authorization")),
                 QString::fromStdString("Bearer " + token));
        // The user's data is asked for before the captcha of the window's last start-up step.
        const int captcha = index_of(log, "GET", "/api/captcha");
        QVERIFY2(captcha > user_info, qPrintable(describe_log(log)));

        QTRY_VERIFY2_WITH_TIMEOUT(!run->browsers().empty(), "no Chromium process is a child of the client",
                                  WINDOW_WAIT_MS);
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window");
        // The client keeps Qt from probing OpenGL in its own process only: what it starts gets the
        // user's environment.
        // Chromium's tree has short-lived members (helpers that exit after their one job), so a
        // process listed a moment ago may be gone; every one still there is read.
        int environs_read = 0;
        for (const pid_t browser : run->browsers()) {
            QString environ_error;
            const std::optional<QByteArray> environment = read_proc_file(browser, "environ", &environ_error);
            if (!environment) {
                // Unreadable only once it is ending: gone, a zombie, or about to be one.
                QTRY_VERIFY2_WITH_TIMEOUT(!alive(browser), qPrintable(environ_error), 1000);
                continue;
            }
            ++environs_read;
            QVERIFY2(!environment->contains("QT_XCB_GL_INTEGRATION="),
                     "the browser inherited the client's OpenGL setting");
        }
        QVERIFY2(environs_read > 0, "every browser process was gone before its environment was read");

        QString why;
        QVERIFY2(ensure_in_front(window, &why), qPrintable(why));
        QVERIFY2(spot_ready(window, LOGOUT_BUTTON, &why), qPrintable(why));
        const QImage shot = screenshot(QStringLiteral("2-user-page"));
        QVERIFY2(!shot.isNull(), "import -window root gave no picture");
        const int greeting = count_pixels(shot.copy(MAIN_GEOMETRY), GREETING, looks_brand_blue);
        QVERIFY2(greeting >= 100, qPrintable(QStringLiteral("no greeting in blue on the user page (%1 pixels)").arg(greeting)));

        expect_clean_close(window, "automatic login");
        // Closing is no logout.
        QVERIFY2(QFile::exists(run->token_path()), "closing the window removed the token file");
    }

    // Journey 3: the user types phone, password and captcha into the login form and clicks 登录.
    void login_typed_into_the_form()
    {
        QString error;
        const auto earlier_code = service.last_captcha_code();
        QVERIFY2(run->start(&error), qPrintable(error));
        const auto window = wait_for_main_window();
        QVERIFY2(window, qPrintable("no main window appeared; client output:\n" + run->output()));
        // The window comes up before its captcha: the code to type is the one issued after the start.
        QTRY_VERIFY2_WITH_TIMEOUT(service.last_captcha_code() != earlier_code, "the client fetched no captcha",
                                  REQUEST_WAIT_MS);
        const auto code = service.last_captcha_code();
        QVERIFY2(code, service.last_error().c_str());

        QString why;
        QVERIFY2(ensure_in_front(*window, &why), qPrintable(why));
        QVERIFY2(type_into(*window, PHONE_FIELD, QString::fromLatin1(DEMO_PHONE), &why), qPrintable(why));
        QVERIFY2(type_into(*window, PASSWORD_FIELD, QString::fromLatin1(DEMO_PASSWORD), &why), qPrintable(why));
        QVERIFY2(type_into(*window, CAPTCHA_FIELD, QString::fromStdString(*code), &why), qPrintable(why));

        // Return in a field is no way to log in.
        QVERIFY2(x11.chord({QStringLiteral("Return")}, &why), qPrintable(why));
        QTest::qWait(1500);
        QVERIFY2(!find_request(request_log(), "POST", "/api/login"), "Return in the captcha field sent a login");
        QVERIFY(!QFile::exists(run->token_path()));

        QVERIFY2(click_spot(*window, LOGIN_BUTTON, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(find_request(request_log(), "POST", "/api/login"),
                                  "clicking 登录 sent no login request", REQUEST_WAIT_MS);
        const RecordedRequest login = *find_request(request_log(), "POST", "/api/login");
        const Json body = Json::parse(login.body, nullptr, false);
        QVERIFY2(body.is_object(), login.body.c_str());
        QCOMPARE(QString::fromStdString(body.value("phone", "")), QString::fromLatin1(DEMO_PHONE));
        QCOMPARE(QString::fromStdString(body.value("password", "")), QString::fromLatin1(DEMO_PASSWORD));
        QCOMPARE(QString::fromStdString(body.value("captcha_code", "")).toUpper(), QString::fromStdString(*code).toUpper());
        // The id sent is the one of the captcha on screen.
        QVERIFY(body.contains("captcha_id"));
        const auto code_of_id = service.captcha_code(body.at("captcha_id"));
        QVERIFY2(code_of_id, service.last_error().c_str());
        QCOMPARE(QString::fromStdString(*code_of_id), QString::fromStdString(*code));

        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(run->token_path()), "no token.txt after the login", REQUEST_WAIT_MS);
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(run->token_path()).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        QFile token_file(run->token_path());
        QVERIFY(token_file.open(QIODevice::ReadOnly));
        const QByteArray saved = token_file.readAll().trimmed();
        QVERIFY2(!saved.isEmpty(), "token.txt is empty");

        // The login leads to the user page and the automated browser.
        QTRY_VERIFY2_WITH_TIMEOUT(!run->browsers().empty(), "no browser after the login", WINDOW_WAIT_MS);
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window");
        QVERIFY2(ensure_in_front(*window, &why), qPrintable(why));
        QVERIFY2(spot_ready(*window, LOGOUT_BUTTON, &why), qPrintable(why));
        const QImage shot = screenshot(QStringLiteral("3-after-typed-login"));
        QVERIFY2(!shot.isNull(), "import -window root gave no picture");
        const int greeting = count_pixels(shot.copy(MAIN_GEOMETRY), GREETING, looks_brand_blue);
        QVERIFY2(greeting >= 100, qPrintable(QStringLiteral("no greeting on the user page (%1 pixels)").arg(greeting)));

        expect_clean_close(*window, "typed login");
        expect_token_never_printed(saved);
    }

    // Journey 4: a question page opened through the URL row, Shift+Q typed while the browser has
    // the focus: the page's text goes to the service, one coin is charged and the overlay shows.
    void shift_q_in_the_browser_brings_the_answer_overlay()
    {
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(!x11.find_viewable(OVERLAY_TITLE, {run->pid()}), "the answer overlay shows before any answer");
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        const auto coins_before = service.coins(DEMO_PHONE);
        QVERIFY2(coins_before, service.last_error().c_str());

        std::chrono::steady_clock::time_point pressed;
        shift_key_in_browser("q", &pressed);
        if (QTest::currentTestFailed())
            return;
        std::optional<X11Window> overlay;
        while (!overlay && std::chrono::steady_clock::now() - pressed < std::chrono::milliseconds(REQUEST_WAIT_MS)) {
            overlay = x11.find_viewable(OVERLAY_TITLE, {run->pid()});
            if (!overlay)
                QThread::msleep(5);
        }
        const auto mapped = std::chrono::steady_clock::now();
        QVERIFY2(overlay, qPrintable("no answer overlay after Shift+Q; log: " + describe_log(request_log())));
        const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(mapped - pressed).count();
        qInfo("Shift+Q to the overlay mapped: %lld ms, %lld ms without the fixed %d ms page wait", took,
              took - PAGE_SETTLE_MS, PAGE_SETTLE_MS);
        QVERIFY2(took >= PAGE_SETTLE_MS, "the overlay came before the page could have been read");

        const std::vector<RecordedRequest> log = request_log();
        const RecordedRequest *asked = find_request(log, "POST", "/api/get-answer");
        QVERIFY2(asked, qPrintable("no get-answer request: " + describe_log(log)));
        const Json body = Json::parse(asked->body, nullptr, false);
        QVERIFY2(body.is_object() && body.contains("content") && body.contains("need_deduct"), asked->body.c_str());
        QCOMPARE(QString::fromStdString(body.at("content").get<std::string>()).trimmed(),
                 QStringLiteral("第7题：水的化学式是什么？"));
        QCOMPARE(body.at("need_deduct"), Json(true));
        QTRY_COMPARE_WITH_TIMEOUT(service.coins(DEMO_PHONE).value_or(-1), *coins_before - 1, REQUEST_WAIT_MS);

        QVERIFY(!screenshot(QStringLiteral("4-answer-overlay")).isNull());
        // The overlay on screen does not keep the application alive.
        expect_clean_close(window, "Shift+Q");
    }

    // Journey 5: 退出登录 removes the token file and ends the hotkeys: Shift+Q, which worked a
    // moment before, then reaches the service no more.
    void logout_removes_the_token_and_ends_the_hotkeys()
    {
        X11Window window;
        std::string token;
        start_logged_in(&window, &token);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;

        // While logged in, Shift+Q in this very setting does reach the service.
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        shift_key_in_browser("q");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(find_request(request_log(), "POST", "/api/get-answer"),
                                  "Shift+Q sent nothing while logged in", REQUEST_WAIT_MS);
        QVERIFY2(wait_for_window(OVERLAY_TITLE, {run->pid()}, REQUEST_WAIT_MS), "no overlay while logged in");
        const auto coins_after_answer = service.coins(DEMO_PHONE);
        QVERIFY2(coins_after_answer, service.last_error().c_str());

        QString why;
        QVERIFY2(ensure_in_front(window, &why), qPrintable(why));
        QVERIFY2(click_spot(window, LOGOUT_BUTTON, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(!QFile::exists(run->token_path()), "token.txt is still there after 退出登录",
                                  REQUEST_WAIT_MS);
        // Back on the login page.
        QVERIFY2(spot_ready(window, LOGIN_BUTTON, &why), qPrintable(why));

        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        shift_key_in_browser("q");
        if (QTest::currentTestFailed())
            return;
        // Long enough for the page wait and the requests that a live hotkey would make.
        QTest::qWait(PAGE_SETTLE_MS + 2000);
        const std::vector<RecordedRequest> log = request_log();
        QVERIFY2(!find_request(log, "POST", "/api/get-answer"),
                 qPrintable("Shift+Q after the logout reached the service: " + describe_log(log)));
        QVERIFY2(!find_request(log, "GET", "/api/user-info"), qPrintable(describe_log(log)));
        QCOMPARE(service.coins(DEMO_PHONE).value_or(-1), *coins_after_answer);

        QVERIFY2(ensure_in_front(window, &why), qPrintable(why));
        QVERIFY(!screenshot(QStringLiteral("5-after-logout")).isNull());
        expect_clean_close(window, "logout");
        expect_token_never_printed(QByteArray::fromStdString(token));
    }

    // Journey 6: the main window closed while the answer loop runs. The process ends at once, with
    // status 0, also in the middle of a pass (its request is cancelled), and the automated
    // browser ends with it.
    void close_while_the_loop_runs_data()
    {
        QTest::addColumn<bool>("during_pass");
        QTest::addColumn<bool>("by_hotkey");
        QTest::newRow("between passes, loop button") << false << false;
        QTest::newRow("during a pass, Shift+L") << true << true;
    }

    void close_while_the_loop_runs()
    {
        QFETCH(bool, during_pass);
        QFETCH(bool, by_hotkey);
        constexpr int STALL_MS = 3000;
        constexpr int TICK_MS = 100;
        constexpr int TEARDOWN_MS = 2000;  // ending the process once the worker is done

        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        if (during_pass) {
            Fault stall;
            stall.kind = Fault::Kind::Stall;
            stall.seconds = STALL_MS / 1000.0;
            QVERIFY2(service.set_fault("/get-answer", stall), service.last_error().c_str());
        }

        QString why;
        if (by_hotkey) {
            shift_key_in_browser("l");
            if (QTest::currentTestFailed())
                return;
        } else {
            QVERIFY2(ensure_in_front(window, &why), qPrintable(why));
            QVERIFY2(click_spot(window, LOOP_BUTTON, &why), qPrintable(why));
        }
        // The first pass starts at once.
        QTRY_VERIFY2_WITH_TIMEOUT(index_of(request_log(), "POST", "/api/get-answer") >= 0,
                                  "the loop made no get-answer request", REQUEST_WAIT_MS);
        QElapsedTimer since_request;
        since_request.start();
        if (!during_pass) {
            // The pass ends with the balance refresh after the answer; then the loop waits 5 s.
            QTRY_VERIFY2_WITH_TIMEOUT(
                [&] {
                    const std::vector<RecordedRequest> log = request_log();
                    const int asked = index_of(log, "POST", "/api/get-answer");
                    for (size_t i = asked + 1; i < log.size(); ++i)
                        if (log[i].path == "/api/user-info")
                            return true;
                    return false;
                }(),
                "the first loop pass did not finish", REQUEST_WAIT_MS);
            QTest::qWait(300);
        }

        const std::vector<pid_t> browsers = run->browsers();
        QVERIFY2(!browsers.empty(), "no browser below the client");
        const qint64 elapsed_in_pass = since_request.elapsed();
        const qint64 took = close_politely(window, STALL_MS + TICK_MS + TEARDOWN_MS + CLOSE_WAIT_MS);
        QVERIFY2(took >= 0, "the client did not end after WM_DELETE_WINDOW");
        QVERIFY2(run->exited_cleanly(), qPrintable(run->exit_description() + "; output:\n" + run->output()));
        if (during_pass) {
            // The close does not wait for the service: the pass's request is cancelled, and the
            // process ends long before the stalled answer would have come.
            const qint64 remaining = STALL_MS - elapsed_in_pass;
            qInfo("closed %lld ms into a stalled pass: process ended after %lld ms (the pass had about %lld ms left)",
                  elapsed_in_pass, took, remaining);
            QVERIFY2(took <= scaled_ms(TICK_MS + TEARDOWN_MS + BROWSER_QUIT_MS),
                     qPrintable(QStringLiteral("ended only %1 ms after the close").arg(took)));
            const std::vector<RecordedRequest> log = request_log();
            const int asked = index_of(log, "POST", "/api/get-answer");
            bool downloaded = false;
            for (size_t i = asked + 1; i < log.size(); ++i)
                downloaded = downloaded || log[i].path.rfind("/api/answers/", 0) == 0;
            QVERIFY2(!downloaded, qPrintable("the pass went on after the close: " + describe_log(log)));
        } else {
            qInfo("closed between loop passes: process ended after %lld ms", took);
            QVERIFY2(took <= scaled_ms(TICK_MS + TEARDOWN_MS + BROWSER_QUIT_MS),
                     qPrintable(QStringLiteral("ended only %1 ms after the close").arg(took)));
        }

        // The browser goes with the client.
        QElapsedTimer gone;
        gone.start();
        const std::vector<pid_t> left = browsers_left(browsers);
        QVERIFY2(left.empty(), qPrintable(QStringLiteral("%1 of the client's %2 Chromium processes still run %3 ms after it ended")
                                              .arg(left.size())
                                              .arg(browsers.size())
                                              .arg(BROWSER_GONE_MS)));
        qInfo("browser processes gone %lld ms after the client ended", gone.elapsed());
        QVERIFY2(!browser_window(), "a browser window is still on screen");
        QVERIFY(!screenshot(QStringLiteral("6-after-close-%1").arg(during_pass ? "during-pass" : "between-passes")).isNull());
    }

    // Closing while the service accepts a request and never answers it: the window does not wait
    // for the service, the process ends within 3 s with status 0, and the browser goes with it.
    void close_while_a_request_hangs()
    {
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        Fault hang;
        hang.kind = Fault::Kind::Stall;
        hang.seconds = 600;
        QVERIFY2(service.set_fault("/user-info", hang), service.last_error().c_str());
        shift_key_in_browser("q");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(index_of(request_log(), "GET", "/api/user-info") >= 0,
                                  "Shift+Q made no balance request", REQUEST_WAIT_MS);
        const std::vector<pid_t> browsers = run->browsers();
        QVERIFY2(!browsers.empty(), "no browser below the client");
        const qint64 took = close_politely(window, 3000);
        QVERIFY2(took >= 0, qPrintable("the client did not end within 3 s of WM_DELETE_WINDOW; output:\n" + run->output()));
        QVERIFY2(run->exited_cleanly(), qPrintable(run->exit_description() + "; output:\n" + run->output()));
        qInfo("closed with a hanging request: process ended after %lld ms", took);
        QVERIFY2(browsers_left(browsers).empty(), "the browser outlived the client");
        QVERIFY(service.clear_faults());
    }

    // Journey 7: a new phone number registered through the form, then logged in with the same
    // fields and the new captcha; the next start in the same directory logs in by itself with
    // the token the client saved, and shows the user page at once.
    void register_log_in_and_start_again_logged_in()
    {
        QVERIFY2(accessibility_error.isEmpty(), qPrintable(accessibility_error));
        const QString phone = QStringLiteral("13912340007");
        const QString password = QStringLiteral("e2e-pass1");
        QString why;
        const auto earlier_code = service.last_captcha_code();
        QVERIFY2(run->start(&why), qPrintable(why));
        auto window = wait_for_main_window();
        QVERIFY2(window, qPrintable("no main window appeared; client output:\n" + run->output()));
        QTRY_VERIFY2_WITH_TIMEOUT(service.last_captcha_code() != earlier_code, "the client fetched no captcha",
                                  REQUEST_WAIT_MS);
        const auto code = service.last_captcha_code();
        QVERIFY2(code, service.last_error().c_str());

        QVERIFY2(ensure_in_front(*window, &why), qPrintable(why));
        QVERIFY2(type_into(*window, PHONE_FIELD, phone, &why), qPrintable(why));
        QVERIFY2(type_into(*window, PASSWORD_FIELD, password, &why), qPrintable(why));
        QVERIFY2(type_into(*window, CAPTCHA_FIELD, QString::fromStdString(*code), &why), qPrintable(why));
        const int captchas_before = count_requests(request_log(), "GET", "/api/captcha");
        QVERIFY2(click_button(*window, QStringLiteral("注册"), &why), qPrintable(why));
        if (!wait_for_label(QStringLiteral("注册成功，请登录"), REQUEST_WAIT_MS, &why)) {
            for (const RecordedRequest &request : request_log())
                if (request.path == "/api/register" || request.path == "/api/captcha")
                    qInfo("%s %s %s", request.method.c_str(), request.path.c_str(), request.body.c_str());
            QFAIL(qPrintable(why));
        }
        const std::vector<RecordedRequest> registered_log = request_log();
        const RecordedRequest *registration = find_request(registered_log, "POST", "/api/register");
        QVERIFY2(registration, qPrintable(describe_log(registered_log)));
        const Json sent = Json::parse(registration->body, nullptr, false);
        QVERIFY2(sent.is_object(), registration->body.c_str());
        QCOMPARE(QString::fromStdString(sent.value("phone", "")), phone);
        QCOMPARE(QString::fromStdString(sent.value("password", "")), password);
        QCOMPARE(QString::fromStdString(sent.value("captcha_code", "")).toUpper(), QString::fromStdString(*code).toUpper());
        QCOMPARE(service.coins(phone.toStdString()).value_or(-1), 0LL);
        QVERIFY2(!QFile::exists(run->token_path()), "registering logged the user in");

        // After the registration the form shows a new captcha; the user reads it and logs in
        // with the phone and password still in their fields.
        QTRY_VERIFY2_WITH_TIMEOUT(count_requests(request_log(), "GET", "/api/captcha") > captchas_before,
                                  "no new captcha after the registration", REQUEST_WAIT_MS);
        const auto new_code = service.last_captcha_code();
        QVERIFY2(new_code, service.last_error().c_str());
        QVERIFY2(service.set_coins(phone.toStdString(), 25), service.last_error().c_str());
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        QVERIFY2(type_into(*window, CAPTCHA_FIELD, QString::fromStdString(*new_code), &why, true), qPrintable(why));
        QVERIFY2(click_spot(*window, LOGIN_BUTTON, &why), qPrintable(why));
        QVERIFY2(wait_for_label(QStringLiteral("欢迎, ") + phone, REQUEST_WAIT_MS, &why), qPrintable(why));
        QVERIFY2(wait_for_label(QStringLiteral("元宝数量: 25"), REQUEST_WAIT_MS, &why), qPrintable(why));
        QVERIFY2(wait_for_label(QStringLiteral("登录成功"), REQUEST_WAIT_MS, &why), qPrintable(why));
        const std::vector<RecordedRequest> login_log = request_log();
        const RecordedRequest *login = find_request(login_log, "POST", "/api/login");
        QVERIFY2(login, qPrintable(describe_log(login_log)));
        const Json login_body = Json::parse(login->body, nullptr, false);
        QVERIFY2(login_body.is_object(), login->body.c_str());
        QCOMPARE(QString::fromStdString(login_body.value("phone", "")), phone);
        QCOMPARE(QString::fromStdString(login_body.value("password", "")), password);
        QCOMPARE(QString::fromStdString(login_body.value("captcha_code", "")).toUpper(),
                 QString::fromStdString(*new_code).toUpper());
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(run->token_path()), "no token.txt after the login", REQUEST_WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(!run->browsers().empty(), "no browser after the login", WINDOW_WAIT_MS);
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window");
        QVERIFY2(ensure_in_front(*window, &why), qPrintable(why));
        QVERIFY(!screenshot(QStringLiteral("7-registered-and-logged-in")).isNull());
        const std::vector<pid_t> first_browsers = run->browsers();
        expect_clean_close(*window, "registration and login");
        QFile token_file(run->token_path());
        QVERIFY2(token_file.open(QIODevice::ReadOnly), "closing removed the token file");
        const QByteArray saved = token_file.readAll().trimmed();
        QVERIFY(!saved.isEmpty());
        // The browser of the first run goes with it before the second starts on the same profile.
        QTRY_VERIFY2_WITH_TIMEOUT(std::none_of(first_browsers.begin(), first_browsers.end(),
                                               [](pid_t pid) { return alive(pid) && runs_chromium(pid); }),
                                  "the first run's browser did not end", BROWSER_GONE_MS);

        // The second start, from the same directory.
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        QElapsedTimer started;
        started.start();
        QVERIFY2(run->start(&why), qPrintable(why));
        window = wait_for_main_window();
        QVERIFY2(window, qPrintable("no main window at the second start; client output:\n" + run->output()));
        const qint64 mapped = started.elapsed();
        // The first look at the window already finds the user page, not the login form.
        std::optional<std::vector<AccessibleNode>> first_look;
        QElapsedTimer reading;
        reading.start();
        while (!(first_look = read_screen(&why)) && reading.elapsed() < REQUEST_WAIT_MS)
            QTest::qWait(100);
        QVERIFY2(first_look, qPrintable(why));
        QVERIFY2(find_node(*first_look, ATSPI_ROLE_LABEL, QStringLiteral("欢迎, ") + phone),
                 qPrintable("the second start did not show the user page first:\n" + describe_nodes(*first_look)));
        QVERIFY2(find_node(*first_look, ATSPI_ROLE_LABEL, QStringLiteral("元宝数量: 25")), qPrintable(describe_nodes(*first_look)));
        QVERIFY2(!find_node(*first_look, ATSPI_ROLE_PUSH_BUTTON, QStringLiteral("登录")),
                 qPrintable("the login form shows after an automatic login:\n" + describe_nodes(*first_look)));
        qInfo("second start to the mapped main window: %lld ms; user page read %lld ms later", mapped,
              started.elapsed() - mapped);
        const std::vector<RecordedRequest> log = request_log();
        QVERIFY2(!find_request(log, "POST", "/api/login"), qPrintable(describe_log(log)));
        const RecordedRequest *user_info = find_request(log, "GET", "/api/user-info");
        QVERIFY2(user_info, qPrintable(describe_log(log)));
        QCOMPARE(QString::fromStdString(user_info->headers.at("authorization")), QStringLiteral("Bearer ") + QString::fromUtf8(saved));
        QTRY_VERIFY2_WITH_TIMEOUT(!run->browsers().empty(), "no browser after the automatic login", WINDOW_WAIT_MS);
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window");
        QVERIFY2(ensure_in_front(*window, &why), qPrintable(why));
        QVERIFY2(spot_ready(*window, LOGOUT_BUTTON, &why), qPrintable(why));
        QVERIFY(!screenshot(QStringLiteral("7-started-again-logged-in")).isNull());
        expect_clean_close(*window, "second start");
        expect_token_never_printed(saved);
    }

    // Journey 8: Shift+A hides the answer overlay and shows it again with the same answer, at no
    // cost; "复制答案" puts the answer on the X clipboard, where any program can paste it.
    void shift_a_toggles_the_overlay_and_copy_fills_the_clipboard()
    {
        QVERIFY2(accessibility_error.isEmpty(), qPrintable(accessibility_error));
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        const QString answer = QStringLiteral("答案：第7题：水的化学式是什么？");
        shift_key_in_browser("q");
        if (QTest::currentTestFailed())
            return;
        QString why;
        const auto overlay = wait_for_window(OVERLAY_TITLE, {run->pid()}, REQUEST_WAIT_MS);
        QVERIFY2(overlay, qPrintable("no overlay after Shift+Q: " + describe_log(request_log())));
        QVERIFY2(wait_for_overlay_text(answer, REQUEST_WAIT_MS, &why) >= 0, qPrintable(why));
        // The balance line written from the refresh after the answer: the answer's last request
        // is done (a user-info request alone may still be the balance check before it).
        const auto coins = service.coins(DEMO_PHONE);
        QVERIFY2(coins, service.last_error().c_str());
        QVERIFY2(wait_for_label(QStringLiteral("当前元宝: %1").arg(*coins), REQUEST_WAIT_MS, &why), qPrintable(why));
        QVERIFY2(service.clear_requests(), service.last_error().c_str());

        shift_key_in_browser("a");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(!x11.find_viewable(OVERLAY_TITLE, {run->pid()}), "Shift+A did not hide the overlay",
                                  REQUEST_WAIT_MS);
        shift_key_in_browser("a");
        if (QTest::currentTestFailed())
            return;
        const auto shown = wait_for_window(OVERLAY_TITLE, {run->pid()}, REQUEST_WAIT_MS);
        QVERIFY2(shown, "the second Shift+A did not show the overlay again");
        QVERIFY2(wait_for_overlay_text(answer, 5000, &why) >= 0, qPrintable(why));
        QTest::qWait(PAGE_SETTLE_MS);  // time for a request, had Shift+A made one
        QVERIFY2(request_log().empty(), qPrintable("Shift+A reached the service: " + describe_log(request_log())));
        QCOMPARE(service.coins(DEMO_PHONE).value_or(-1), *coins);

        QVERIFY2(click_button(*shown, QStringLiteral("复制答案"), &why), qPrintable(why));
        QVERIFY2(wait_for_node([](const AccessibleNode &node) {
                     return node.role == ATSPI_ROLE_LABEL && node.name.startsWith(QStringLiteral("已复制到剪贴板 | "));
                 }, QStringLiteral("the copy note of the overlay"), REQUEST_WAIT_MS, &why),
                 qPrintable(why));
        const auto pasted = read_x_clipboard(REQUEST_WAIT_MS, &why);
        QVERIFY2(pasted, qPrintable(why));
        QCOMPARE(*pasted, answer);
        QVERIFY(!screenshot(QStringLiteral("8-answer-copied")).isNull());
        expect_clean_close(window, "Shift+A and copy");
    }

    // Journey 9: Shift+L starts the loop; when the user moves the browser to another page the
    // overlay follows within one interval and a pass; only the first pass is charged; Shift+L
    // stops it and the service hears nothing more.
    void loop_follows_the_page_and_charges_once()
    {
        QVERIFY2(accessibility_error.isEmpty(), qPrintable(accessibility_error));
        constexpr int INTERVAL_MS = 1000;        // typed into the interval field (it starts at 5 s)
        constexpr int PASS_BOUND_MS = PAGE_SETTLE_MS + 4000;  // the page wait, four requests, a loaded machine
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        QString why;
        QVERIFY2(set_loop_interval(window, INTERVAL_MS / 1000, &why), qPrintable(why));
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        const auto coins = service.coins(DEMO_PHONE);
        QVERIFY2(coins, service.last_error().c_str());

        shift_key_in_browser("l");
        if (QTest::currentTestFailed())
            return;
        // The start message gives way to the first pass's messages at once; the buttons stay.
        QVERIFY2(wait_for_button(LOOP_RUNNING, REQUEST_WAIT_MS, &why), qPrintable(why));
        QVERIFY2(wait_for_overlay_text(QStringLiteral("答案：第7题：水的化学式是什么？"), REQUEST_WAIT_MS, &why) >= 0,
                 qPrintable(why));

        // The user goes to the next question in the browser's own address row.
        const auto browser = browser_window();
        QVERIFY2(browser, "the automated browser has no window");
        x11.raise(browser->id);
        QVERIFY2(x11.focus(browser->id, &why), qPrintable(why));
        QVERIFY2(x11.chord({QStringLiteral("Control_L"), QStringLiteral("l")}, &why), qPrintable(why));
        QTest::qWait(200);
        QVERIFY2(x11.type_text(QStringLiteral("127.0.0.1:%1/question2").arg(pages.port()), &why, browser->id), qPrintable(why));
        QVERIFY2(x11.chord({QStringLiteral("Return")}, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(pages.hits("/question2") > 0, "the browser never asked for the second page",
                                  REQUEST_WAIT_MS);
        QElapsedTimer since_load;
        since_load.start();
        QVERIFY2(wait_for_browser_window(QStringLiteral("E2E第二题")), "the browser never showed the second page");
        // From the moment the browser asked for the page: at most the pause and one whole pass.
        const int budget = static_cast<int>(qMax<qint64>(0, INTERVAL_MS + PASS_BOUND_MS - since_load.elapsed()));
        QVERIFY2(wait_for_overlay_text(QStringLiteral("答案：第8题：一年有几个季节？"), budget, &why) >= 0, qPrintable(why));
        qInfo("the overlay followed the page %lld ms after the browser asked for it", since_load.elapsed());

        std::vector<RecordedRequest> log = request_log();
        std::vector<Json> asked;
        for (const RecordedRequest &request : log)
            if (request.method == "POST" && request.path == "/api/get-answer")
                asked.push_back(Json::parse(request.body, nullptr, false));
        QVERIFY2(asked.size() >= 2, qPrintable(describe_log(log)));
        QCOMPARE(asked.front().value("need_deduct", false), true);
        for (size_t i = 1; i < asked.size(); ++i)
            QVERIFY2(asked[i].value("need_deduct", true) == false,
                     qPrintable(QStringLiteral("pass %1 of the loop was charged").arg(i + 1)));
        QCOMPARE(service.coins(DEMO_PHONE).value_or(-1), *coins - 1);

        shift_key_in_browser("l");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(wait_for_button(LOOP_STOPPED, REQUEST_WAIT_MS, &why), qPrintable(why));
        // A pass that had begun still ends; after it, silence for longer than an interval.
        QTest::qWait(PASS_BOUND_MS);
        const size_t settled = request_log().size();
        QTest::qWait(INTERVAL_MS + 1500);
        log = request_log();
        QVERIFY2(log.size() == settled, qPrintable(QStringLiteral("%1 requests after the loop stopped: ")
                                                      .arg(log.size() - settled) + describe_log(log)));
        QCOMPARE(service.coins(DEMO_PHONE).value_or(-1), *coins - 1);
        QVERIFY(!screenshot(QStringLiteral("9-loop-stopped")).isNull());
        expect_clean_close(window, "loop");
    }

    // Journey 10: ten coins bought through the client: the amount button opens the payment page
    // in the automated browser, the user pays there, and the client sees it by itself.
    void recharge_ten_coins_on_the_payment_page()
    {
        QVERIFY2(accessibility_error.isEmpty(), qPrintable(accessibility_error));
        QString why;
        QVERIFY2(run->trust_ca(QString::fromStdString(service.ca_file()), &why), qPrintable(why));
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window");
        QVERIFY2(wait_for_label(QStringLiteral("元宝数量: %1").arg(DEMO_COINS), REQUEST_WAIT_MS, &why), qPrintable(why));

        QVERIFY2(click_button(window, QStringLiteral("充值元宝"), &why), qPrintable(why));
        QVERIFY2(click_button(window, QStringLiteral("10元宝 (10元)"), &why), qPrintable(why));
        QVERIFY2(wait_for_label(QStringLiteral("请在打开的页面中完成支付"), REQUEST_WAIT_MS, &why), qPrintable(why));
        const auto orders = service.payments();
        QVERIFY2(orders && orders->size() == 1, service.last_error().c_str());
        QCOMPARE(orders->front().amount, 10LL);
        QCOMPARE(QString::fromStdString(orders->front().status), QStringLiteral("pending"));
        QVERIFY2(wait_for_label(QStringLiteral("支付处理中...\n订单号: %1\n金额: 10元")
                                    .arg(QString::fromStdString(orders->front().id.get<std::string>())),
                                REQUEST_WAIT_MS, &why),
                 qPrintable(why));

        // In the browser: the page of the order; a click into it, Tab to its first button
        // (确认支付) and Return, as a keyboard user pays.
        const auto page = wait_for_browser_window(QStringLiteral("Tavrix 支付"));
        QVERIFY2(page, qPrintable("the payment page did not open in the browser: " +
                                  (browser_window() ? browser_window()->title : QStringLiteral("no window"))));
        x11.raise(page->id);
        QVERIFY2(x11.focus(page->id, &why), qPrintable(why));
        const QPoint inside = page->geometry.topLeft() + QPoint(page->geometry.width() / 2, page->geometry.height() * 2 / 3);
        QVERIFY2(x11.click(inside.x(), inside.y(), &why), qPrintable(why));
        QVERIFY2(x11.chord({QStringLiteral("Tab")}, &why), qPrintable(why));
        QVERIFY2(x11.chord({QStringLiteral("Return")}, &why), qPrintable(why));
        QVERIFY2(wait_for_browser_window(QStringLiteral("支付成功")),
                 qPrintable("the payment page did not say 支付成功: " +
                            (browser_window() ? browser_window()->title : QStringLiteral("no window"))));

        QElapsedTimer since_paid;
        since_paid.start();
        QVERIFY2(wait_for_label(QStringLiteral("支付成功，元宝已到账"), REQUEST_WAIT_MS, &why), qPrintable(why));
        qInfo("the client reported the payment %lld ms after the page did", since_paid.elapsed());
        QCOMPARE(service.coins(DEMO_PHONE).value_or(-1), DEMO_COINS + 10);
        QCOMPARE(QString::fromStdString(service.payments().value_or(std::vector<PaymentInfo>{}).front().status),
                 QStringLiteral("paid"));
        QVERIFY2(click_button(window, QStringLiteral("返回用户中心"), &why), qPrintable(why));
        QVERIFY2(wait_for_label(QStringLiteral("元宝数量: %1").arg(DEMO_COINS + 10), REQUEST_WAIT_MS, &why), qPrintable(why));
        QVERIFY(!screenshot(QStringLiteral("10-recharged")).isNull());
        expect_clean_close(window, "recharge");
    }

    // Journey 11: the window closed while the loop runs and a payment is being followed: the
    // process ends with status 0 once the poller's pause and the loop's pass are over, and
    // nothing it started outlives it but the browser on its way out.
    void close_while_the_loop_and_a_payment_poller_run()
    {
        QVERIFY2(accessibility_error.isEmpty(), qPrintable(accessibility_error));
        constexpr int POLL_PAUSE_MS = 3000;
        constexpr int PASS_MS = PAGE_SETTLE_MS + 2000;
        constexpr int TEARDOWN_MS = 2000;
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        QString why;
        shift_key_in_browser("l");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(wait_for_button(LOOP_RUNNING, REQUEST_WAIT_MS, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(find_request(request_log(), "POST", "/api/get-answer"), "the loop asked nothing",
                                  REQUEST_WAIT_MS);
        QVERIFY2(click_button(window, QStringLiteral("充值元宝"), &why), qPrintable(why));
        QVERIFY2(click_button(window, QStringLiteral("10元宝 (10元)"), &why), qPrintable(why));
        QVERIFY2(wait_for_label(QStringLiteral("请在打开的页面中完成支付"), REQUEST_WAIT_MS, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                for (const RecordedRequest &request : request_log())
                    if (request.path.rfind("/api/payment-status/", 0) == 0)
                        return true;
                return false;
            }(),
            "the payment poller asked nothing", REQUEST_WAIT_MS);

        const std::vector<pid_t> browsers = run->browsers();
        QVERIFY2(!browsers.empty(), "no browser below the client");
        QVERIFY2(ensure_in_front(window, &why), qPrintable(why));
        QVERIFY(!screenshot(QStringLiteral("11-before-close-loop-and-poller-running")).isNull());
        const std::vector<pid_t> started = descendants(run->pid());
        const qint64 took = close_politely(window, POLL_PAUSE_MS + PASS_MS + TEARDOWN_MS + CLOSE_WAIT_MS);
        QVERIFY2(took >= 0, "the client did not end after WM_DELETE_WINDOW");
        QVERIFY2(run->exited_cleanly(), qPrintable(run->exit_description() + "; output:\n" + run->output()));
        qInfo("closed with the loop and a payment poller running: process ended after %lld ms", took);
        QVERIFY2(took <= scaled_ms(POLL_PAUSE_MS + PASS_MS + TEARDOWN_MS + BROWSER_QUIT_MS),
                 qPrintable(QStringLiteral("ended only %1 ms after the close").arg(took)));

        // What the client started: the browser may take a moment to end; nothing else may stay.
        QElapsedTimer gone;
        gone.start();
        std::vector<pid_t> left;
        do {
            left.clear();
            for (pid_t pid : started)
                if (alive(pid))
                    left.push_back(pid);
            for (pid_t pid : left)
                QVERIFY2(std::find(browsers.begin(), browsers.end(), pid) != browsers.end() || runs_chromium(pid),
                         qPrintable(QStringLiteral("process %1, started by the client, outlived it").arg(pid)));
            if (!left.empty())
                QTest::qWait(100);
        } while (!left.empty() && gone.elapsed() < BROWSER_GONE_MS);
        QVERIFY2(left.empty(), qPrintable(QStringLiteral("%1 of the %2 processes the client started still run %3 ms after it")
                                              .arg(left.size())
                                              .arg(started.size())
                                              .arg(BROWSER_GONE_MS)));
        qInfo("all %zu processes the client started were gone %lld ms after it ended", started.size(), gone.elapsed());
        QVERIFY(!screenshot(QStringLiteral("11-closed-with-loop-and-poller")).isNull());
    }

    // Journey 13: under a window manager that honours stacking (Openbox), the answer window
    // stays above the browser the user clicks into. Xvfb alone stacks nothing for anyone; here
    // the click makes the manager raise and activate the browser, which lies under the whole
    // answer window.
    void answer_window_stays_above_the_clicked_browser()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            TAVRIX_REQUIRE_PART("openbox is not installed");
        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        shift_key_in_browser("q");
        if (QTest::currentTestFailed())
            return;
        const auto overlay = wait_for_window(OVERLAY_TITLE, {run->pid()}, REQUEST_WAIT_MS);
        QVERIFY2(overlay, qPrintable("no answer window after Shift+Q; log: " + describe_log(request_log())));

        // The manager takes over the windows already on screen.
        QProcess manager;
        manager.setProgram(QStringLiteral("openbox"));
        manager.setArguments({QStringLiteral("--sm-disable")});
        manager.setProcessChannelMode(QProcess::MergedChannels);
        manager.start();
        QVERIFY2(manager.waitForStarted(TOOL_WAIT_MS), qPrintable(manager.errorString()));
        const auto end_manager = EndOnExit([&manager] {
            manager.terminate();
            if (!manager.waitForFinished(TOOL_WAIT_MS)) {
                manager.kill();
                manager.waitForFinished(TOOL_WAIT_MS);
            }
        });
        // Managed: the manager put each window in a frame of its own, so the windows are found
        // again (by title and process) inside their frames.
        QTRY_VERIFY2_WITH_TIMEOUT(run_tool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(overlay->id),
                                                                     QStringLiteral("WM_STATE")})
                                      .output.contains(QStringLiteral("window state")),
                                  qPrintable("Openbox did not take the answer window over: " + manager.readAll()),
                                  int(scaled_ms(10000)));
        auto browser = browser_window();
        QVERIFY2(browser, "the browser window is gone under Openbox");
        // The browser over the whole answer window, as when the user maximises it. A manager that
        // is still placing the window it just took over may put it back once: asked again until
        // it stays.
        const QRect answer_area = x11.describe(overlay->id).value_or(*overlay).geometry;
        const unsigned long browser_id = browser->id;
        QString move_error;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const ToolRun moved = run_tool(QStringLiteral("xdotool"),
                                               {QStringLiteral("windowmove"), QStringLiteral("--sync"),
                                                QString::number(browser_id), QStringLiteral("0"), QStringLiteral("0")});
                move_error = moved.ok ? QString() : moved.error;
                browser = x11.describe(browser_id);
                return moved.ok && browser && browser->geometry.contains(answer_area);
            }(),
            qPrintable(browser ? QStringLiteral("the browser (%1,%2 %3x%4) does not cover the answer window %5")
                                     .arg(browser->geometry.x()).arg(browser->geometry.y())
                                     .arg(browser->geometry.width()).arg(browser->geometry.height()).arg(move_error)
                               : QStringLiteral("the browser window is gone")),
            int(scaled_ms(10000)));

        // The user clicks into the page beside the answer window: the manager raises the browser
        // and gives it the focus.
        const QPoint page(answer_area.right() + (browser->geometry.right() - answer_area.right()) / 2,
                          answer_area.center().y());
        QVERIFY2(page.x() > answer_area.right() + 10, "no room for a click on the page beside the answer window");
        QString why;
        QVERIFY2(x11.click(page.x(), page.y(), &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(x11.has_focus(browser->id), "the click did not activate the browser", int(scaled_ms(5000)));

        // The answer window's pixels stay on screen above the browser, also once the browser has
        // had time to draw whatever the manager uncovered for it (with the answer window below
        // it, its page showed there about a second after the click): the blue title bar along
        // its whole width, where the page is white.
        const auto title_blue = [](QRgb pixel) { return qBlue(pixel) > 150 && qBlue(pixel) - qRed(pixel) > 60; };
        // A window being repainted shows its background for a moment: only what stays wrong
        // for three looks in a row (300 ms) is another window in front.
        QElapsedTimer watched;
        watched.start();
        int wrong_in_a_row = 0;
        do {
            const QImage shot = x11.grab(answer_area);
            QVERIFY(!shot.isNull());
            QStringList wrong;
            // Above the title's white letters, clear of the rounded corners.
            for (int x : {20, answer_area.width() / 2, answer_area.width() - 60})
                if (!title_blue(shot.pixel(x, 5)))
                    wrong << QStringLiteral("title bar at x %1: %2").arg(x).arg(QColor(shot.pixel(x, 5)).name());
            wrong_in_a_row = wrong.isEmpty() ? 0 : wrong_in_a_row + 1;
            if (wrong_in_a_row == 3)
                screenshot(QStringLiteral("13-browser-over-the-answer-window"));
            QVERIFY2(wrong_in_a_row < 3, qPrintable(QStringLiteral("%1 ms after the click the browser is above the answer window: ")
                                                        .arg(watched.elapsed()) + wrong.join(QStringLiteral(", "))));
            QTest::qWait(100);
        } while (watched.elapsed() < scaled_ms(3000) || wrong_in_a_row > 0);
        QVERIFY(!screenshot(QStringLiteral("13-answer-window-above-the-clicked-browser")).isNull());
    }

private:
    // What Chromium recorded about its last exit in the profile: Default/Preferences, member
    // profile.exit_type, and Local State, member user_experience_metrics.stability.exited_cleanly.
    // A browser that was killed, or ended before it could write, leaves "Crashed" and false there,
    // and its next start offers to restore the pages.
    QString recorded_exit(const QString &profile)
    {
        const auto json_of = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? Json::parse(file.readAll().toStdString(), nullptr, false)
                                                  : Json();
        };
        const Json preferences = json_of(profile + QStringLiteral("/Default/Preferences"));
        const Json local_state = json_of(profile + QStringLiteral("/Local State"));
        const auto member = [](const Json &document, const std::vector<const char *> &path) {
            const Json *at = &document;
            for (const char *name : path) {
                if (!at->is_object() || !at->contains(name))
                    return std::string("(none)");
                at = &(*at)[name];
            }
            return at->dump();
        };
        return QStringLiteral("exit_type=%1 exited_cleanly=%2")
            .arg(QString::fromStdString(member(preferences, {"profile", "exit_type"})),
                 QString::fromStdString(member(local_state, {"user_experience_metrics", "stability", "exited_cleanly"})));
    }

    // Ends the run by the window manager's close (ending 0) or by the signal; it must end with 0
    // and its browser must be gone, with a clean exit recorded in the profile.
    void end_run_and_expect_clean_exit(const X11Window &window, int ending, const char *journey)
    {
        const std::vector<pid_t> browsers = run->browsers();
        QVERIFY2(!browsers.empty(), "no browser below the client");
        qint64 took = -1;
        if (ending == 0) {
            took = close_politely(window);
        } else {
            QVERIFY(run->send_signal(ending));
            took = run->wait_for_exit(CLOSE_WAIT_MS);
        }
        QVERIFY2(took >= 0, qPrintable(QStringLiteral("the client did not end within %1 ms").arg(CLOSE_WAIT_MS)));
        QVERIFY2(run->exited_cleanly(), qPrintable(run->exit_description() + "; output:\n" + run->output()));
        qInfo("%s: %s to process end: %lld ms", journey, ending == 0 ? "WM_DELETE_WINDOW" : strsignal(ending), took);
        // The browser's main process ended before the client did.
        QVERIFY2(!alive(browsers.front()), "the browser outlived the client");
        QCOMPARE(recorded_exit(run->profile_dir()), QStringLiteral("exit_type=\"Normal\" exited_cleanly=true"));
    }

private Q_SLOTS:
    // Journey 12: the automated browser keeps Chromium's sandbox for an ordinary user and reads
    // pages with it; only root, where Chromium refuses the sandbox, gets --no-sandbox. However
    // the client ends (the window manager's close, a logout's SIGTERM, a closed terminal's
    // SIGHUP), it exits with 0 and its browser quits cleanly, so the next start offers no
    // "restore pages".
    void browser_sandbox_and_clean_exit_data()
    {
        QTest::addColumn<bool>("as_user");
        QTest::addColumn<int>("ending");  // 0: WM_DELETE_WINDOW, else the signal sent
        QTest::addColumn<bool>("second_start");
        QTest::addColumn<bool>("without_user_namespaces");
        QTest::newRow("user, window manager close") << true << 0 << true << false;
        QTest::newRow("user, SIGTERM") << true << int(SIGTERM) << true << false;
        QTest::newRow("root, SIGHUP") << false << int(SIGHUP) << false << false;
        // Where ordinary users may not create user namespaces, the sandboxed launch fails and
        // the client launches again without the sandbox, saying why.
        QTest::newRow("user without user namespaces, SIGINT") << true << int(SIGINT) << false << true;
    }

    void browser_sandbox_and_clean_exit()
    {
        QFETCH(bool, as_user);
        QFETCH(int, ending);
        QFETCH(bool, second_start);
        QFETCH(bool, without_user_namespaces);
        const bool root = ::geteuid() == 0;
        if (!root && (!as_user || without_user_namespaces))
            QSKIP("runs the client as root or as another account: needs the tests to run as root");
        if (as_user && root) {
            QString error;
            const auto account = test_account(&error);
            QVERIFY2(account, qPrintable("cannot make the account " + QString::fromLatin1(TEST_ACCOUNT) + ": " + error));
            // The client and its module, and the CA it was built to trust, must be within the
            // account's reach. The service's folder also holds the CA's key, which stays
            // owner-only; entering the folder gives away nothing else.
            const QString ca_folder = QFileInfo(QStringLiteral(TAVRIX_DEFAULT_CA_FILE)).absolutePath();
            QFile::setPermissions(ca_folder, QFile::permissions(ca_folder) | QFile::ExeOther | QFile::ExeGroup);
            const ToolRun reach = run_tool(QStringLiteral("setpriv"),
                                           {QStringLiteral("--reuid=%1").arg(account->uid), QStringLiteral("--regid=%1").arg(account->gid),
                                            QStringLiteral("--clear-groups"), QStringLiteral("test"), QStringLiteral("-x"),
                                            QStringLiteral(TAVRIX_TEST_BIN_DIR "/tavrix"), QStringLiteral("-a"), QStringLiteral("-r"),
                                            QStringLiteral(TAVRIX_DEFAULT_CA_FILE)});
            QVERIFY2(reach.ok, "the build tree is out of reach of an ordinary account: build where others may enter "
                               "(every folder above it executable by others)");
            run->run_as(*account, without_user_namespaces);
        }

        X11Window window;
        start_logged_in(&window);
        if (QTest::currentTestFailed())
            return;
        if (without_user_namespaces) {
            // The window does not wait for the browser: the sandboxed attempt may still be alive
            // here. The warning comes once it has ended, before the launch that counts.
            QTRY_VERIFY2_WITH_TIMEOUT(run->output().contains(QStringLiteral("警告: 系统不支持浏览器沙箱")),
                                      qPrintable("no warning about the sandbox: " + run->output()), WINDOW_WAIT_MS);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(!run->browsers().empty(), "no Chromium process is a child of the client", WINDOW_WAIT_MS);
        // Chromium may rewrite its command line into one blank-separated string.
        std::vector<std::string> command;
        QString command_line;
        for (const auto &arg : cmdline_of(run->browsers().front()))
            command_line += QString::fromStdString(arg) + QLatin1Char(' ');
        for (const QString &word : command_line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            command.push_back(word.toStdString());
        const bool unsandboxed = std::find(command.begin(), command.end(), "--no-sandbox") != command.end();
        QVERIFY2(unsandboxed == (!as_user || without_user_namespaces), qPrintable("the browser runs as: " + command_line));
        // The other switches stay, in their order.
        const std::vector<std::string> rest = {"--disable-dev-shm-usage", "--disable-gpu", "--disable-software-rasterizer",
                                               "--disable-extensions"};
        auto at = command.begin();
        for (const std::string &wanted : rest) {
            at = std::find(at, command.end(), wanted);
            QVERIFY2(at != command.end(), qPrintable(QString::fromStdString(wanted) + " missing or out of order: " + command_line));
        }
        const QString output = run->output();
        QVERIFY2(output.contains(QStringLiteral("警告: 以 root 身份运行")) == !as_user, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("警告: 系统不支持浏览器沙箱")) == without_user_namespaces, qPrintable(output));

        // It reads pages.
        open_page_through_url_row(window, "/question", QStringLiteral("E2E题目"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(service.clear_requests(), service.last_error().c_str());
        shift_key_in_browser("q");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(find_request(request_log(), "POST", "/api/get-answer"),
                                  qPrintable("no get-answer request after Shift+Q: " + describe_log(request_log())),
                                  REQUEST_WAIT_MS);
        const std::vector<RecordedRequest> log = request_log();
        const RecordedRequest *asked = find_request(log, "POST", "/api/get-answer");
        QVERIFY(asked);
        const Json body = Json::parse(asked->body, nullptr, false);
        QVERIFY2(body.is_object() && body.contains("content"), asked->body.c_str());
        QCOMPARE(QString::fromStdString(body.at("content").get<std::string>()).trimmed(),
                 QStringLiteral("第7题：水的化学式是什么？"));

        end_run_and_expect_clean_exit(window, ending, QTest::currentDataTag());
        if (QTest::currentTestFailed() || !second_start)
            return;

        // The second start. Chromium offers to restore the pages when the profile it starts on
        // records an unclean exit: the first run's end left "Normal" there (checked above), and
        // the second browser must start on that same profile, not on a temporary one.
        QString error;
        QVERIFY2(run->start(&error), qPrintable(error));
        const auto again = wait_for_main_window();
        QVERIFY2(again, qPrintable("no main window at the second start; output:\n" + run->output()));
        QVERIFY2(wait_for_settled_browser_window(), "the automated browser showed no window at the second start");
        QTRY_VERIFY2_WITH_TIMEOUT(!run->browsers().empty(), "no Chromium process at the second start", WINDOW_WAIT_MS);
        QString second_command;
        for (const auto &arg : cmdline_of(run->browsers().front()))
            second_command += QString::fromStdString(arg) + QLatin1Char(' ');
        QVERIFY2(second_command.contains(QStringLiteral("--user-data-dir=") + run->profile_dir()),
                 qPrintable("the second browser is not on the client's profile: " + second_command));
        QVERIFY(!screenshot(QStringLiteral("12-second-start-%1").arg(ending)).isNull());
        end_run_and_expect_clean_exit(*again, ending, "second start");
    }
};

QTEST_GUILESS_MAIN(ClientJourneysTest)
#include "test_client_journeys.moc"
