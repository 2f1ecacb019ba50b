// The shortcuts-portal listener on a real, private D-Bus session bus. A stand-in portal in this
// process owns org.freedesktop.portal.Desktop there and speaks the GlobalShortcuts interface
// (CreateSession and BindShortcuts answered through Request objects, Activated, the session's
// Closed and Close); the listener runs on its own thread as under the hotkey monitor. The
// session's listener choice runs in a child process of this program that sees the private bus
// as its session bus and this X display (Xvfb) as its Xwayland.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "answer/answer_events.h"
#include "answer/hotkey_monitor.h"
#include "platform/wayland/portal_types.h"
#include "platform/wayland/wayland_listeners.h"
#include "wayland_bus.h"
#include "support/test_run.h"
#include "x11_driver.h"
#include "xwayland_hotkeys.h"

using namespace tavrix;
using namespace tavrix::platform;
using namespace tavrix::platform::wayland;
using Special = KeyIdentity::Special;

namespace {

constexpr const char *kPath = "/org/freedesktop/portal/desktop";

class StandInSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")
public:
    int closes = 0;
public Q_SLOTS:
    void Close() { ++closes; }
};

class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    explicit StandInPortal(QDBusConnection bus) : bus_(bus) {}
    uint version() const { return 1; }

    uint create_response = 0;  // 0 success, 1 cancelled, 2 other
    // How the binding is answered: ids left out, no list at all, no keys assigned yet.
    QStringList left_unbound;
    bool answer_lists = true;
    bool blank_triggers = false;
    // The binding's Response code; with changed_first, ShortcutsChanged with the bound list goes
    // out first (GNOME 48 does both when the user approves). Results go only with success, as
    // the portal forwards them.
    uint bind_code = 0;
    bool changed_first = false;
    int response_delay_ms = 20;
    int creates = 0;
    int creates_answered = 0;  // CreateSession replies sent: the caller now waits for Response
    int binds = 0;
    QVariantMap create_options;
    QString session_path;
    QString client;
    PortalShortcutList bound;
    StandInSession session_object;

    void activate(const QString &id, const QString &session = QString()) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(session.isEmpty() ? session_path : session)) << id
               << qulonglong(1234) << QVariantMap();
        bus_.send(signal);
    }
    void close_session() {
        bus_.send(QDBusMessage::createSignal(session_path, "org.freedesktop.portal.Session", "Closed")
                  << QVariantMap());
    }

public Q_SLOTS:
    QDBusObjectPath CreateSession(const QVariantMap &options, const QDBusMessage &message) {
        ++creates;
        create_options = options;
        client = message.service();
        session_path = QString("/org/freedesktop/portal/desktop/session/%1/%2")
                           .arg(sender_part(client), options.value("session_handle_token").toString());
        bus_.registerObject(session_path, &session_object, QDBusConnection::ExportAllSlots);
        const QString request = request_path(options);
        QVariantMap results;
        results["session_handle"] = session_path;
        respond_later(request, create_response, results);
        // Replied here rather than on return, so that the reply's departure is known.
        message.setDelayedReply(true);
        bus_.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        ++creates_answered;
        return QDBusObjectPath(request);
    }

    // Spelled in full: QtDBus finds the argument type by the name moc records.
    QDBusObjectPath BindShortcuts(const QDBusObjectPath &session,
                                  const tavrix::platform::wayland::PortalShortcutList &shortcuts,
                                  const QString &, const QVariantMap &options, const QDBusMessage &) {
        ++binds;
        bound = shortcuts;
        PortalShortcutList answer;
        for (PortalShortcutEntry entry : shortcuts) {
            if (left_unbound.contains(entry.id))
                continue;
            entry.properties["trigger_description"] =
                blank_triggers ? QString() : entry.properties.value("preferred_trigger").toString();
            answer << entry;
        }
        QVariantMap results;
        if (answer_lists && bind_code == 0)
            results["shortcuts"] = QVariant::fromValue(answer);
        if (changed_first)
            bus_.send(QDBusMessage::createSignal(kPath, "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged")
                      << QVariant::fromValue(session) << QVariant::fromValue(answer));
        const QString request = request_path(options);
        respond_later(request, session.path() == session_path ? bind_code : 2, results);
        return QDBusObjectPath(request);
    }

private:
    static QString sender_part(QString name) {
        name.remove(0, 1);
        return name.replace('.', '_');
    }
    QString request_path(const QVariantMap &options) const {
        return QString("/org/freedesktop/portal/desktop/request/%1/%2")
            .arg(sender_part(client), options.value("handle_token").toString());
    }
    // The portal answers after the method has returned, as the real one does.
    void respond_later(const QString &request, uint code, const QVariantMap &results) {
        QTimer::singleShot(response_delay_ms, this, [this, request, code, results] {
            bus_.send(QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response")
                      << code << results);
        });
    }

    QDBusConnection bus_;
};

struct Seen {
    bool press;
    KeyIdentity key;
};

// The listener on its own thread: available, start, wait, as the hotkey monitor runs it.
struct ListenerThread {
    std::unique_ptr<KeyboardListener> listener;
    std::thread thread;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<int> state{0};  // 0 running start, 1 listening, 2 start failed, 3 wait returned
    std::string error;

    explicit ListenerThread(const QString &address) : listener(make_portal_listener(address)) {
        thread = std::thread([this] {
            std::string why;
            if (!listener->available(&why) ||
                !listener->start([this](const KeyIdentity &k) { add(true, k); },
                                 [this](const KeyIdentity &k) { add(false, k); }, &why)) {
                error = why;
                state = 2;
                return;
            }
            state = 1;
            listener->wait();
            state = 3;
        });
    }
    ~ListenerThread() {
        listener->stop();
        tavrix::test::finish_within([this] { return state.load() >= 2; }, 5000, "the portal listener's wait()");
        if (thread.joinable())
            thread.join();
    }
    void add(bool press, const KeyIdentity &key) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({press, key});
    }
    std::vector<Seen> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

QString chord(const std::vector<Seen> &seen) {
    QStringList parts;
    for (const Seen &s : seen) {
        const QString what = s.key.special == Special::LeftShift ? QString("Shift")
                                                                 : QString::fromUcs4(&s.key.character, 1);
        parts << (s.press ? "+" : "-") + what;
    }
    return parts.join(' ');
}

class EventSink : public QObject {
public:
    std::vector<std::pair<bool, bool>> seen;  // visibility_toggle, is_loop
    bool event(QEvent *event) override {
        const GetAnswerEvent *request = GetAnswerEvent::received(event);
        if (!request)
            return QObject::event(event);
        seen.emplace_back(request->visibility_toggle, request->is_loop);
        return true;
    }
};

} // namespace

class WaylandPortalTest : public QObject {
    Q_OBJECT

    tavrix::test::PrivateSessionBus bus_;
    std::unique_ptr<QDBusConnection> portal_bus_;
    std::unique_ptr<StandInPortal> portal_;
    int round_ = 0;

    // A fresh stand-in for each case, on its own connection to the private bus.
    void bring_up_portal() {
        const QString name = QString("stand-in-portal-%1").arg(++round_);
        portal_bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), name));
        QVERIFY2(portal_bus_->isConnected(), qPrintable(portal_bus_->lastError().message()));
        portal_ = std::make_unique<StandInPortal>(*portal_bus_);
        QVERIFY(portal_bus_->registerObject(kPath, portal_.get(),
                                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        QVERIFY2(portal_bus_->registerService("org.freedesktop.portal.Desktop"),
                 qPrintable(portal_bus_->lastError().message()));
    }

private Q_SLOTS:
    void initTestCase() {
        register_portal_types();
        if (!qEnvironmentVariableIsEmpty("TAVRIX_CHOOSER_CHILD"))
            return;
        QString why;
        QVERIFY2(bus_.start(&why), qPrintable(why));
    }

    void cleanup() {
        if (portal_bus_) {
            portal_bus_->unregisterService("org.freedesktop.portal.Desktop");
            const QString name = portal_bus_->name();
            portal_.reset();
            portal_bus_.reset();
            QDBusConnection::disconnectFromBus(name);
        }
    }

    void noPortalOnTheBus() {
        QElapsedTimer timer;
        timer.start();
        std::string why;
        QVERIFY(!portal_available(bus_.address(), 3000, &why));
        QVERIFY2(why.find("org.freedesktop.portal.GlobalShortcuts") != std::string::npos, why.c_str());
        QVERIFY2(timer.elapsed() < tavrix::test::scaled_ms(1000), qPrintable(QString::number(timer.elapsed())));
        ListenerThread listening(bus_.address());
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 2, 5000);
        QVERIFY(!listening.error.empty());
        qInfo("no portal: refused in %lld ms", static_cast<long long>(timer.elapsed()));
    }

    void bindsAndReportsActivations() {
        bring_up_portal();
        QElapsedTimer timer;
        timer.start();
        ListenerThread listening(bus_.address());
        QTRY_VERIFY2_WITH_TIMEOUT(listening.state.load() != 0, listening.error.c_str(), 5000);
        QVERIFY2(listening.state.load() == 1, listening.error.c_str());
        qInfo("session created and shortcuts bound in %lld ms", static_cast<long long>(timer.elapsed()));
        QTRY_COMPARE(portal_->binds, 1);
        QCOMPARE(portal_->creates, 1);
        QVERIFY(!portal_->create_options.value("session_handle_token").toString().isEmpty());
        QStringList ids, triggers;
        for (const PortalShortcutEntry &entry : portal_->bound) {
            ids << entry.id;
            triggers << entry.properties.value("preferred_trigger").toString();
            QVERIFY(!entry.properties.value("description").toString().isEmpty());
        }
        QCOMPARE(ids, (QStringList{"tavrix-get-answer", "tavrix-toggle-overlay", "tavrix-toggle-loop"}));
        QCOMPARE(triggers, (QStringList{"SHIFT+q", "SHIFT+a", "SHIFT+l"}));

        timer.restart();
        portal_->activate("tavrix-get-answer");
        QTRY_COMPARE(listening.snapshot().size(), size_t(4));
        qInfo("activation reported in %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(chord(listening.snapshot()), QString("+Shift +Q -Q -Shift"));

        // Another session's activation and an id we never bound are not ours.
        portal_->activate("tavrix-toggle-loop", "/org/freedesktop/portal/desktop/session/other/x");
        portal_->activate("someone-elses-shortcut");
        portal_->activate("tavrix-toggle-loop");
        // The portal's signals arrive in the order it sent them: once one sent after them has
        // been reported, whatever the two would have caused is in the record.
        portal_->activate("tavrix-get-answer");
        QTRY_COMPARE(listening.snapshot().size(), size_t(12));
        QCOMPARE(chord(listening.snapshot()),
                 QString("+Shift +Q -Q -Shift +Shift +L -L -Shift +Shift +Q -Q -Shift"));

        // Stopping closes the session at the portal and ends the wait.
        listening.listener->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 3, 3000);
        QTRY_COMPARE(portal_->session_object.closes, 1);
    }

    void closedSessionReportsNothingMore() {
        bring_up_portal();
        ListenerThread listening(bus_.address());
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 1, 5000);
        QTRY_COMPARE(portal_->binds, 1);
        portal_->close_session();
        QTest::qWait(200);
        portal_->activate("tavrix-toggle-overlay");
        QTest::qWait(300);
        QCOMPARE(listening.snapshot().size(), size_t(0));
        QCOMPARE(listening.state.load(), 1);  // still waiting for stop()
        listening.listener->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 3, 3000);
        QTest::qWait(100);
        QCOMPARE(portal_->session_object.closes, 0);  // the desktop closed it already
    }

    void refusedSessionFailsStart_data() {
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("cancelled by the user") << 1u << "cancelled";
        QTest::newRow("refused") << 2u << "refused";
    }

    void refusedSessionFailsStart() {
        QFETCH(uint, code);
        QFETCH(QString, reason);
        bring_up_portal();
        portal_->create_response = code;
        ListenerThread listening(bus_.address());
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 2, 5000);
        QVERIFY2(QString::fromStdString(listening.error).contains(reason), listening.error.c_str());
        QCOMPARE(portal_->binds, 0);
    }

    // Through the hotkey monitor: every activation is the same request as the typed chord,
    // also a second one in a row (the monitor's set was emptied in between).
    void activationsBecomeRequests() {
        bring_up_portal();
        EventSink sink;
        HotkeyMonitor monitor(nullptr, &sink, make_portal_listener(bus_.address()));
        monitor.start();
        const auto monitor_ended = tavrix::test::end_on_exit(monitor, "the hotkey monitor");
        QTRY_COMPARE_WITH_TIMEOUT(portal_->binds, 1, 5000);
        portal_->activate("tavrix-toggle-overlay");
        portal_->activate("tavrix-toggle-overlay");
        portal_->activate("tavrix-toggle-loop");
        QTRY_COMPARE(sink.seen.size(), size_t(3));
        QCOMPARE(sink.seen[0], std::make_pair(true, false));
        QCOMPARE(sink.seen[1], std::make_pair(true, false));
        QCOMPARE(sink.seen[2], std::make_pair(false, true));
        monitor.stop();
        tavrix::test::finish_within([&monitor] { return monitor.finished(); }, 5000, "the hotkey monitor");
        monitor.join();
        QVERIFY(monitor.finished());
    }

    // Logout or close while the desktop is still answering the handshake: stop runs on the GUI
    // thread and must not wait for the portal.
    void stopDuringASlowHandshakeReturnsAtOnce() {
        bring_up_portal();
        portal_->response_delay_ms = 4000;
        EventSink sink;
        HotkeyMonitor monitor(nullptr, &sink, make_portal_listener(bus_.address()));
        monitor.start();
        const auto monitor_ended = tavrix::test::end_on_exit(monitor, "the hotkey monitor");
        // CreateSession answered: the listener now waits for the session's Response, which the
        // stand-in holds back for four seconds.
        QTRY_COMPARE_WITH_TIMEOUT(portal_->creates_answered, 1, 5000);
        QElapsedTimer timer;
        timer.start();
        monitor.stop();
        const qint64 stop_ms = timer.elapsed();
        qInfo("stop returned in %lld ms", static_cast<long long>(stop_ms));
        QVERIFY2(stop_ms < tavrix::test::scaled_ms(50), qPrintable(QString::number(stop_ms)));
        QTRY_VERIFY_WITH_TIMEOUT(monitor.finished(), int(tavrix::test::scaled_ms(1000)));
        monitor.join();
        QCOMPARE(portal_->binds, 0);
    }

    // A success that binds nothing is no binding: the session is closed at once and no
    // activation counts any more; the listener itself still ends only with stop().
    void unboundAnswerClosesTheSession() {
        bring_up_portal();
        portal_->left_unbound = QStringList{"tavrix-get-answer", "tavrix-toggle-overlay", "tavrix-toggle-loop"};
        ListenerThread listening(bus_.address());
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(portal_->session_object.closes, 1, 3000);
        portal_->activate("tavrix-toggle-overlay");
        QTest::qWait(300);
        QCOMPARE(listening.snapshot().size(), size_t(0));
        QCOMPARE(listening.state.load(), 1);
        listening.listener->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listening.state.load(), 3, 3000);
        QCOMPARE(portal_->session_object.closes, 1);
    }

    // The session's chooser on a Wayland session, on a bus with no portal or with one that answers
    // the binding with success. A full answer keeps the portal, also with no keys assigned yet.
    // No portal, or an answer with any shortcut missing, leads to the keyboards under /dev/input
    // when one is readable here, else to XRecord. Each choice is one exact line, printed once.
    void chooserPicksAndSaysItOnce_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<QStringList>("left_unbound");
        QTest::addColumn<bool>("lists");
        QTest::addColumn<bool>("blank_triggers");
        QTest::addColumn<bool>("falls_back");
        QTest::addColumn<uint>("bind_code");
        QTest::addColumn<bool>("changed_first");
        const QStringList all{"tavrix-get-answer", "tavrix-toggle-overlay", "tavrix-toggle-loop"};
        QTest::newRow("no portal on the bus") << false << QStringList() << false << false << true << 0u << false;
        QTest::newRow("empty list (KDE Plasma 5.27)") << true << all << true << false << true << 0u << false;
        QTest::newRow("one shortcut missing")
            << true << QStringList{"tavrix-toggle-loop"} << true << false << true << 0u << false;
        QTest::newRow("no list at all") << true << QStringList() << false << false << true << 0u << false;
        QTest::newRow("all bound") << true << QStringList() << true << false << false << 0u << false;
        QTest::newRow("all bound, no keys assigned yet") << true << QStringList() << true << true << false << 0u << false;
        QTest::newRow("approved, answered 2 after ShortcutsChanged (GNOME 48)")
            << true << QStringList() << true << false << false << 2u << true;
        QTest::newRow("declined, answered 2") << true << QStringList() << true << false << false << 2u << false;
    }

    void chooserPicksAndSaysItOnce() {
        QFETCH(bool, portal);
        QFETCH(QStringList, left_unbound);
        QFETCH(bool, lists);
        QFETCH(bool, blank_triggers);
        QFETCH(bool, falls_back);
        QFETCH(uint, bind_code);
        QFETCH(bool, changed_first);
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            TAVRIX_REQUIRE_PART("an X display for the XRecord listener");
        // Our connection stays open meanwhile, as a desktop's always do: a bare Xvfb resets when
        // its last client leaves and refuses connections while it does.
        tavrix::test::X11Driver x11;
        QString x11_error;
        QVERIFY2(x11.open(&x11_error), qPrintable(x11_error));
        const EvdevScan scan = scan_keyboards("/dev/input");
        const bool keyboards = !scan.keyboards.empty();

        // Why the portal is not used, in the words of the line.
        QString portal_state;
        if (portal) {
            bring_up_portal();
            portal_->left_unbound = left_unbound;
            portal_->answer_lists = lists;
            portal_->blank_triggers = blank_triggers;
            portal_->bind_code = bind_code;
            portal_->changed_first = changed_first;
            portal_state = "桌面的全局快捷键门户未绑定快捷键（BindShortcuts: the desktop answered with success but did not bind " +
                           (left_unbound.isEmpty() ? QStringList{"tavrix-get-answer", "tavrix-toggle-overlay",
                                                                  "tavrix-toggle-loop"}
                                                   : left_unbound)
                               .join(' ') +
                           "）";
        } else {
            std::string portal_why;
            QVERIFY(!portal_available(bus_.address(), 3000, &portal_why));
            portal_state = "桌面没有全局快捷键门户（" + QString::fromStdString(portal_why) + "）";
        }
        QString expected;
        if (!falls_back)
            expected = "Wayland 会话: 全局快捷键使用桌面的快捷键门户 (org.freedesktop.portal.GlobalShortcuts)";
        else if (keyboards)
            expected = "Wayland 会话: " + portal_state + "，改为直接读取 /dev/input 下的键盘（只读，不独占）";
        else
            expected = "警告: Wayland 会话: " + portal_state + "，也不能读取键盘设备（" +
                       QString::fromStdString(scan.why) +
                       "）；改用 Xwayland 的 XRecord，快捷键只在 X 程序中有效，在 Wayland 程序中按下无效";

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.insert("WAYLAND_DISPLAY", "tavrix-no-compositor");  // a Wayland session as the chooser sees it
        env.insert("TAVRIX_CHOOSER_CHILD", "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"chooserChild"});
        QVERIFY2(child.waitForStarted(5000), qPrintable(child.errorString()));
        QString out;
        // Reads while this thread's event loop runs: the stand-in portal answers from it.
        auto read_until = [&](const QString &what, int timeout_ms) {
            QElapsedTimer timer;
            timer.start();
            while (!out.contains(what) && timer.elapsed() < timeout_ms && child.state() == QProcess::Running) {
                QTest::qWait(50);
                out += QString::fromUtf8(child.readAllStandardOutput());
            }
            return out.contains(what);
        };
        auto finish = [&] {
            child.closeWriteChannel();
            if (!child.waitForFinished(5000)) {
                child.kill();
                child.waitForFinished(3000);
            }
        };
        QElapsedTimer timer;
        timer.start();
        if (bind_code != 0 && !changed_first) {
            // Declined: the hotkeys are off, said once, and no listener is chosen in their place.
            const bool said = read_until("快捷键已禁用", 10000);
            read_until("@never", 300);
            finish();
            out += QString::fromUtf8(child.readAllStandardOutput());
            const QString context = "\nchild:\n" + out + "\nstderr:\n" + QString::fromUtf8(child.readAllStandardError());
            QVERIFY2(said && out.split('\n').count("警告: 桌面拒绝绑定全局快捷键（响应 2），快捷键已禁用") == 1,
                     qPrintable(context));
            QVERIFY2(!out.contains("Wayland 会话") && !out.contains("全局快捷键已由桌面绑定"), qPrintable(context));
            return;
        }
        read_until("Wayland 会话", 10000);
        const qint64 chosen_ms = timer.elapsed();
        read_until("@never", 300);  // a second line, if any, would come now
        QStringList choices;
        for (const QString &line : out.split('\n'))
            if (line.contains("Wayland 会话"))
                choices << line;
        const QString context = "\nchild:\n" + out + "\nstderr:\n" + QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(choices.size() == 1, qPrintable("expected one choice line" + context));
        const QString choice = choices.first();
        QCOMPARE(choice, expected);
        qInfo("chosen %lld ms after the child started: %s", static_cast<long long>(chosen_ms), qPrintable(choice));

        if (!falls_back) {
            const QString bound = blank_triggers
                ? "全局快捷键已由桌面绑定: tavrix-get-answer=(未设置) tavrix-toggle-overlay=(未设置) tavrix-toggle-loop=(未设置)"
                : "全局快捷键已由桌面绑定: tavrix-get-answer=SHIFT+q tavrix-toggle-overlay=SHIFT+a tavrix-toggle-loop=SHIFT+l";
            QVERIFY2(out.contains(bound), qPrintable(context));
            portal_->activate("tavrix-toggle-overlay");
            const bool heard = read_until("@request toggle", 5000);
            finish();
            QVERIFY2(heard, qPrintable("the portal's activation was not heard" + context));
            QTRY_COMPARE_WITH_TIMEOUT(portal_->session_object.closes, 1, 3000);  // the child stopped listening
            QCOMPARE(out.split('\n').count(expected), 1);
            return;
        }
        QVERIFY2(!out.contains("全局快捷键已由桌面绑定"), qPrintable(context));
        if (portal)
            QTRY_COMPARE_WITH_TIMEOUT(portal_->session_object.closes, 1, 3000);
        if (keyboards) {
            finish();
            out += QString::fromUtf8(child.readAllStandardOutput());
            QCOMPARE(out.split('\n').count(expected), 1);
            return;
        }
        // The keys now come through XRecord: typed through XTest, as on the desktop's Xwayland.
        for (const std::vector<QString> &keys :
             {std::vector<QString>{"a"}, std::vector<QString>{"Shift_L", "a"}, std::vector<QString>{"Shift_L", "l"}})
            QVERIFY2(x11.chord(keys, &x11_error), qPrintable(x11_error));
        const bool heard = read_until("@request loop", 5000);
        finish();
        out += QString::fromUtf8(child.readAllStandardOutput());
        QStringList requests;
        for (const QString &line : out.split('\n'))
            if (line.startsWith("@request "))
                requests << line.mid(9);
        QVERIFY2(heard && requests == (QStringList{"toggle", "loop"}),
                 qPrintable("requests after typing a, Shift+A, Shift+L: [" + requests.join(", ") + "]" + context));
        QCOMPARE(out.split('\n').count(expected), 1);
    }

    // The child half of the case above: the hotkey monitor with the session's listener, each
    // request a line on standard output, until its input closes (bounded).
    void chooserChild() {
        if (qEnvironmentVariableIsEmpty("TAVRIX_CHOOSER_CHILD"))
            QSKIP("started by chooserPicksAndSaysItOnce");
        tavrix::test::RequestPrinter printer;
        // Shift+Q would read a browser; the parent types only Shift+A and Shift+L.
        HotkeyMonitor monitor(nullptr, &printer, make_session_keyboard_listener());
        monitor.start();
        tavrix::test::listen_until_input_closes(monitor);
    }
};

QTEST_GUILESS_MAIN(WaylandPortalTest)
#include "test_wayland_portal.moc"
