// Global hotkeys through the desktop's org.freedesktop.portal.GlobalShortcuts. The desktop
// owns the keyboard on Wayland; we ask it once per process for a session, bind our three
// shortcuts in it (the desktop may ask the user to approve them the first time, and keeps the
// bindings for later runs), and hear each activation as a signal.
//
// Everything D-Bus happens on the thread that calls start() and wait() (the hotkey monitor's
// thread): its QObjects live there and the portal's signals are delivered there, while wait()
// runs an event loop. stop() may come from any thread; it quits that loop.

#include "platform/wayland/portal_types.h"
#include "platform/wayland/wayland_listeners.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/console.h"
#include "platform/platform_config.h"

namespace tavrix::platform::wayland {

namespace {

constexpr const char *kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char *kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char *kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char *kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char *kRegistryInterface = "org.freedesktop.host.portal.Registry";
// The basename of the desktop file the package installs. A program outside a sandbox has no
// application id of its own; registered under this one, the desktop files our shortcuts under
// our name and keeps them from one run to the next. GNOME binds nothing without it.
constexpr const char *kDesktopFileId = TAVRIX_DESKTOP_FILE_ID;

constexpr int kCallTimeoutMs = 5000;
constexpr int kCreateSessionWaitMs = 10000;
// The first bind may show the user an approval dialog; activations are heard meanwhile.
constexpr int kBindWaitMs = 120000;

// Codes of the reported keys; far above any keycode a real keyboard listener reports.
constexpr unsigned kPortalShiftCode = 0x10000;

std::atomic<unsigned> connection_counter{0};

QString next_connection_name(const char *what) {
    return QString("tavrix-%1-%2").arg(what).arg(++connection_counter);
}

QDBusConnection open_bus(const QString &address, const QString &name) {
    if (address.isEmpty())
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    return QDBusConnection::connectToBus(address, name);
}

void set_error(std::string *out, const std::string &text) {
    if (out)
        *out = text;
}

// Receives the portal's signals on the listening thread.
class PortalReceiver : public QObject {
    Q_OBJECT
public:
    QEventLoop *waiting = nullptr;  // a loop to quit when the awaited Response arrives
    QString awaited_request;
    bool response_seen = false;
    uint response_code = 2;
    QVariantMap response_results;

    std::function<void(const QString &id)> on_activated;
    std::function<void()> on_closed;
    std::function<void(uint code, const QVariantMap &results)> on_bind_response;
    QString bind_request;
    QString session;
    // The shortcuts the desktop last said our session has (ShortcutsChanged); empty until it does.
    PortalShortcutList changed_shortcuts;

public Q_SLOTS:
    void response(const QDBusMessage &message) {
        const QList<QVariant> args = message.arguments();
        const uint code = args.value(0).toUInt();
        const QVariantMap results = args.size() > 1 ? qdbus_cast<QVariantMap>(args.at(1)) : QVariantMap();
        if (message.path() == awaited_request) {
            response_seen = true;
            response_code = code;
            response_results = results;
            if (waiting)
                waiting->quit();
        } else if (message.path() == bind_request && on_bind_response) {
            on_bind_response(code, results);
        }
    }

    void activated(const QDBusMessage &message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2 || !on_activated)
            return;
        if (qvariant_cast<QDBusObjectPath>(args.at(0)).path() != session)
            return;  // another client's session on the same connection name space
        on_activated(args.at(1).toString());
    }

    void changed(const QDBusMessage &message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2 || session.isEmpty() || qvariant_cast<QDBusObjectPath>(args.at(0)).path() != session)
            return;
        changed_shortcuts = qdbus_cast<PortalShortcutList>(args.at(1));
    }

    void closed(const QDBusMessage &message) {
        if (message.path() == session && on_closed)
            on_closed();
    }
};

QString object_path_text(const QVariant &value) {
    if (value.canConvert<QDBusObjectPath>())
        return qvariant_cast<QDBusObjectPath>(value).path();
    return value.toString();
}

// The shortcuts a successful answer to BindShortcuts left unbound: the desktop must return each
// id we asked for; its trigger may be empty (the user may set none).
std::vector<std::string> missing_shortcuts(const QVariantMap &results) {
    QStringList returned;
    for (const PortalShortcutEntry &entry : qdbus_cast<PortalShortcutList>(results.value("shortcuts")))
        returned << entry.id;
    std::vector<std::string> missing;
    for (const PortalShortcut &s : portal_shortcuts())
        if (!returned.contains(QLatin1String(s.id)))
            missing.push_back(s.id);
    return missing;
}

class PortalListener final : public KeyboardListener {
public:
    PortalListener(QString bus_address, PortalBindCallback on_bind)
        : address_(std::move(bus_address)), on_bind_(std::move(on_bind)) {}
    ~PortalListener() override {
        stop();
        teardown();
    }

    bool available(std::string *why) override { return portal_available(address_, kCallTimeoutMs, why); }

    bool start(KeyCallback on_press, KeyCallback on_release, std::string *error) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) {
                set_error(error, "the keyboard listener was already stopped");
                return false;
            }
            if (started_) {
                set_error(error, "the keyboard listener was already started");
                return false;
            }
        }
        register_portal_types();
        connection_name_ = next_connection_name("portal");
        bus_ = std::make_unique<QDBusConnection>(open_bus(address_, connection_name_));
        if (!bus_->isConnected()) {
            set_error(error, "cannot connect to the D-Bus session bus: " + bus_->lastError().message().toStdString());
            teardown();
            return false;
        }
        receiver_ = std::make_unique<PortalReceiver>();
        on_press_ = std::move(on_press);
        on_release_ = std::move(on_release);
        register_host_application();

        // CreateSession, then the session handle from its Response.
        const QString session_token = token();
        QVariantMap options;
        options["handle_token"] = token();
        options["session_handle_token"] = session_token;
        QVariantMap results;
        std::string why;
        if (!request(QStringLiteral("CreateSession"), {options}, options["handle_token"].toString(),
                     kCreateSessionWaitMs, &results, &why)) {
            set_error(error, "CreateSession: " + why);
            teardown();
            return false;
        }
        session_ = object_path_text(results.value("session_handle"));
        if (session_.isEmpty()) {
            set_error(error, "CreateSession: the portal gave no session handle");
            teardown();
            return false;
        }
        receiver_->session = session_;
        receiver_->on_activated = [this](const QString &id) { activated(id); };
        receiver_->on_closed = [this] { session_closed(); };
        receiver_->on_bind_response = [this](uint code, const QVariantMap &r) { bind_answered(code, r); };
        bus_->connect(kPortalService, kPortalPath, kShortcutsInterface, "Activated", receiver_.get(),
                      SLOT(activated(QDBusMessage)));
        bus_->connect(kPortalService, session_, kSessionInterface, "Closed", receiver_.get(),
                      SLOT(closed(QDBusMessage)));
        bus_->connect(kPortalService, kPortalPath, kShortcutsInterface, "ShortcutsChanged", receiver_.get(),
                      SLOT(changed(QDBusMessage)));

        if (!bind(&why)) {
            set_error(error, "BindShortcuts: " + why);
            teardown();
            return false;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            set_error(error, "the keyboard listener was stopped while starting");
            teardown();
            return false;
        }
        started_ = true;
        return true;
    }

    void wait() override {
        QEventLoop loop;
        QTimer bind_timer;
        bind_timer.setSingleShot(true);
        QObject::connect(&bind_timer, &QTimer::timeout, [this] {
            if (!bind_answered_)
                print_line("警告: 桌面在 " + std::to_string(kBindWaitMs / 1000) +
                           " 秒内未确认全局快捷键的绑定，快捷键可能不可用");
        });
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (started_ && !ran_ && !stopped_) {
                ran_ = true;
                bind_timer.start(kBindWaitMs);
                current_loop_ = &loop;
            }
        }
        if (current_loop_ == &loop) {
            loop.exec();
            std::lock_guard<std::mutex> lock(mu_);
            current_loop_ = nullptr;
        }
        teardown();
        if (unbound_ && on_bind_)
            return;  // the caller listens another way
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopped_; });
    }

    void stop() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_)
            return;
        stopped_ = true;
        stop_flag_.store(true);
        if (current_loop_)
            QMetaObject::invokeMethod(current_loop_, "quit", Qt::QueuedConnection);
        cv_.notify_all();
    }

private:
    static QString token() {
        return QString("tavrix%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
    }

    QString request_path(const QString &handle_token) const {
        QString sender = bus_->baseService();
        sender.remove(0, sender.startsWith(':') ? 1 : 0);
        sender.replace('.', '_');
        return QString("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, handle_token);
    }

    // Names this connection's application before any other portal call on it (the portal fixes
    // a connection's application at its first request). Portals before 1.19 have no registry,
    // and one that finds no installed desktop file by that name refuses: both leave the
    // connection as it was, with the empty id, which the desktop may still bind for.
    void register_host_application() {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kRegistryInterface, "Register");
        call << QString::fromLatin1(kDesktopFileId) << QVariantMap();
        const QDBusMessage reply = bus_->call(call, QDBus::Block, kCallTimeoutMs);
        registered_ = reply.type() == QDBusMessage::ReplyMessage;
    }

    // Calls a portal method that answers through a Request object and waits, bounded, for the
    // Response. The signal is subscribed before the call so that a fast answer is not lost.
    bool request(const QString &method, const QList<QVariant> &args, const QString &handle_token, int wait_ms,
                 QVariantMap *results, std::string *why) {
        QString path = request_path(handle_token);
        receiver_->awaited_request = path;
        receiver_->response_seen = false;
        bus_->connect(kPortalService, path, kRequestInterface, "Response", receiver_.get(),
                      SLOT(response(QDBusMessage)));
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface, method);
        call.setArguments(args);
        const QDBusMessage reply = bus_->call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            *why = reply.errorMessage().toStdString();
            if (why->empty())
                *why = reply.errorName().toStdString();
            return false;
        }
        const QString handle = object_path_text(reply.arguments().value(0));
        if (!handle.isEmpty() && handle != path) {
            // Older portals choose the request path themselves.
            bus_->connect(kPortalService, handle, kRequestInterface, "Response", receiver_.get(),
                          SLOT(response(QDBusMessage)));
            receiver_->awaited_request = path = handle;
        }
        if (!receiver_->response_seen) {
            QEventLoop loop;
            QTimer::singleShot(wait_ms, &loop, &QEventLoop::quit);
            receiver_->waiting = &loop;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (!stopped_)
                    current_loop_ = &loop;
            }
            if (current_loop_ == &loop)
                loop.exec();
            std::lock_guard<std::mutex> lock(mu_);
            current_loop_ = nullptr;
            receiver_->waiting = nullptr;
        }
        receiver_->awaited_request.clear();
        if (!receiver_->response_seen) {
            *why = stop_flag_.load() ? "stopped" : "the portal did not answer within " + std::to_string(wait_ms) + " ms";
            return false;
        }
        if (receiver_->response_code != 0) {
            *why = receiver_->response_code == 1 ? "the user cancelled" : "the portal refused (response " +
                                                                             std::to_string(receiver_->response_code) + ")";
            return false;
        }
        *results = receiver_->response_results;
        return true;
    }

    // Sends BindShortcuts; its Response is handled while listening, since the desktop may wait
    // for the user.
    bool bind(std::string *why) {
        PortalShortcutList list;
        for (const PortalShortcut &s : portal_shortcuts()) {
            PortalShortcutEntry entry;
            entry.id = s.id;
            entry.properties["description"] = QString::fromUtf8(s.description);
            entry.properties["preferred_trigger"] = QString::fromUtf8(s.preferred_trigger);
            list.append(entry);
        }
        const QString handle_token = token();
        QVariantMap options;
        options["handle_token"] = handle_token;
        receiver_->bind_request = request_path(handle_token);
        bus_->connect(kPortalService, receiver_->bind_request, kRequestInterface, "Response", receiver_.get(),
                      SLOT(response(QDBusMessage)));
        QDBusMessage call =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface, "BindShortcuts");
        call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(list) << QString() << options;
        const QDBusMessage reply = bus_->call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            *why = reply.errorMessage().toStdString();
            if (why->empty())
                *why = reply.errorName().toStdString();
            return false;
        }
        const QString handle = object_path_text(reply.arguments().value(0));
        if (!handle.isEmpty() && handle != receiver_->bind_request) {
            receiver_->bind_request = handle;
            bus_->connect(kPortalService, handle, kRequestInterface, "Response", receiver_.get(),
                          SLOT(response(QDBusMessage)));
        }
        return true;
    }

    void bind_answered(uint code, QVariantMap results) {
        bind_answered_ = true;
        // GNOME 48's portal answers a binding the user approved with "other failure" (2), having
        // grabbed the keys and told us which in ShortcutsChanged just before; GNOME 49 answers 0.
        // A refusal sends no ShortcutsChanged, so that signal is what tells the two apart.
        if (code == 2 && !receiver_->changed_shortcuts.isEmpty()) {
            code = 0;
            results["shortcuts"] = QVariant::fromValue(receiver_->changed_shortcuts);
        }
        if (code != 0) {
            print_line(code == 1 ? "警告: 用户未同意绑定全局快捷键，快捷键已禁用"
                                 : "警告: 桌面拒绝绑定全局快捷键（响应 " + std::to_string(code) + "），快捷键已禁用");
            return;
        }
        // Success with our shortcuts missing: a desktop that cannot tell which application asks
        // (KDE Plasma 5.27 for a program outside a sandbox) registers none and no key fires.
        const std::vector<std::string> missing = missing_shortcuts(results);
        if (!missing.empty()) {
            std::string why = "BindShortcuts: the desktop answered with success but did not bind";
            for (const std::string &id : missing)
                why += " " + id;
            unbound_ = true;
            close_session();
            if (!on_bind_) {
                print_line("警告: 桌面未绑定全局快捷键（" + why + "），快捷键已禁用");
                return;
            }
            on_bind_(false, why);
            std::lock_guard<std::mutex> lock(mu_);
            if (current_loop_)
                current_loop_->quit();
            return;
        }
        if (on_bind_)
            on_bind_(true, std::string());
        const PortalShortcutList bound = qdbus_cast<PortalShortcutList>(results.value("shortcuts"));
        std::string line = registered_ ? std::string("全局快捷键已由桌面绑定 (应用 ") + kDesktopFileId + "):"
                                       : std::string("全局快捷键已由桌面绑定:");
        for (const PortalShortcutEntry &entry : bound) {
            const QString trigger = entry.properties.value("trigger_description").toString();
            line += " " + entry.id.toStdString() + "=" + (trigger.isEmpty() ? "(未设置)" : trigger.toStdString());
        }
        print_line(line);
    }

    void activated(const QString &id) {
        if (stop_flag_.load() || closed_)
            return;
        for (const PortalShortcut &s : portal_shortcuts()) {
            if (id != QLatin1String(s.id))
                continue;
            KeyIdentity shift;
            shift.special = KeyIdentity::Special::LeftShift;
            shift.code = kPortalShiftCode;
            KeyIdentity letter;
            letter.character = s.letter - 32;  // what Shift gives the letter
            letter.code = kPortalShiftCode + static_cast<unsigned>(s.letter);
            // The chord the shortcut stands for, so the hotkey rules decide as for typed keys.
            deliver(on_press_, shift);
            deliver(on_press_, letter);
            deliver(on_release_, letter);
            deliver(on_release_, shift);
            return;
        }
    }

    void deliver(const KeyCallback &callback, const KeyIdentity &key) {
        if (!callback || stop_flag_.load())
            return;
        try {
            callback(key);
        } catch (...) {
            // A faulty callback loses its own event, not the listener.
        }
    }

    void session_closed() {
        if (closed_)
            return;
        closed_ = true;
        print_line("警告: 桌面关闭了全局快捷键会话，快捷键已停用");
    }

    // Ends our session at the portal; from then on no activation counts.
    void close_session() {
        if (bus_ && bus_->isConnected() && !session_.isEmpty() && !closed_) {
            QDBusMessage close = QDBusMessage::createMethodCall(kPortalService, session_, kSessionInterface, "Close");
            bus_->call(close, QDBus::NoBlock);
        }
        closed_ = true;
    }

    // Runs on the listening thread: the QObjects live there.
    void teardown() {
        close_session();
        session_.clear();
        receiver_.reset();
        if (bus_) {
            bus_.reset();
            QDBusConnection::disconnectFromBus(connection_name_);
        }
    }

    const QString address_;
    const PortalBindCallback on_bind_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool started_ = false;
    bool ran_ = false;
    std::atomic<bool> stop_flag_{false};
    QEventLoop *current_loop_ = nullptr;  // guarded by mu_

    // Used only by the listening thread.
    QString connection_name_;
    std::unique_ptr<QDBusConnection> bus_;
    std::unique_ptr<PortalReceiver> receiver_;
    QString session_;
    bool closed_ = false;
    bool bind_answered_ = false;
    bool unbound_ = false;
    bool registered_ = false;
    KeyCallback on_press_;
    KeyCallback on_release_;
};

} // namespace

const std::vector<PortalShortcut> &portal_shortcuts() {
    static const std::vector<PortalShortcut> shortcuts = {
        {"tavrix-get-answer", "获取当前页面的答案", "SHIFT+q", U'q'},
        {"tavrix-toggle-overlay", "显示或隐藏答案窗口", "SHIFT+a", U'a'},
        {"tavrix-toggle-loop", "开始或停止循环模式", "SHIFT+l", U'l'},
    };
    return shortcuts;
}

bool portal_available(const QString &bus_address, int timeout_ms, std::string *why) {
    const QString name = next_connection_name("portal-probe");
    bool ok = false;
    {
        QDBusConnection bus = open_bus(bus_address, name);
        if (!bus.isConnected()) {
            set_error(why, "no D-Bus session bus: " + bus.lastError().message().toStdString());
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                               "org.freedesktop.DBus.Properties", "Get");
            call << QString(kShortcutsInterface) << QString("version");
            const QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
            if (reply.type() == QDBusMessage::ReplyMessage) {
                ok = true;
            } else {
                std::string detail = reply.errorMessage().toStdString();
                if (detail.empty())
                    detail = reply.errorName().toStdString();
                set_error(why, std::string("the desktop offers no ") + kShortcutsInterface + " (" + detail + ")");
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return ok;
}

std::unique_ptr<KeyboardListener> make_portal_listener(const QString &bus_address, PortalBindCallback on_bind) {
    return std::make_unique<PortalListener>(bus_address, std::move(on_bind));
}

} // namespace tavrix::platform::wayland

#include "portal_listener.moc"
