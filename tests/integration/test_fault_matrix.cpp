// The fault matrix: one row per way the service, the browser or the desktop can let the user
// down. Each row goes through the real window (the local answer service over HTTPS behind a
// loopback relay that can refuse, swallow or redirect connections; the automation module driving
// Debian's Chromium; the real process runner with stand-in programs on PATH), injects its fault,
// triggers the user's action and measures how long the user waits for the one message the status
// line ends on. Then the fault is cleared and the same action must succeed: a fault never leaves
// the client stuck.
//
// Network waits run against shortened limits set through ApiClientOptions (the same code paths as
// the shipped 10 s / 60 s / 10 s); one row keeps the shipped connect limit to show it end to end.
// Browser and xdg-open rows run against the shipped limits.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "support/process_memory.h"
#include "answer/answer_flow.h"
#include "answer/answer_overlay.h"
#include "account/captcha_label.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "local_service.h"
#include "page_server.h"
#include "platform/automation_loader.h"
#include "platform/cdp/cdp_timeouts.h"
#include "service/api_client.h"
#include "support/browser_processes.h"
#include "support/shim_path.h"
#include "support/test_run.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// A TCP relay on loopback between the client and the service. It forwards to a chosen port,
// refuses connections (nothing listens on its port), or swallows them (accepts, reads, never
// answers: the TLS handshake never completes). Switching closes every open connection, so a
// kept-alive connection of the client cannot slip past a new fault.

class TcpRelay {
public:
    enum class Mode { Forward, Refuse, Swallow };

    TcpRelay() = default;
    ~TcpRelay() { stop(); }
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    bool start(int target_port, std::string *error)
    {
        const int fd = listen_on(0);
        if (fd < 0) {
            *error = std::string("relay: cannot listen: ") + std::strerror(errno);
            return false;
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen_fd_ = fd;
        target_port_ = target_port;
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        if (acceptor_.joinable())
            acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        close_connections_locked();
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
    }

    int port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }

    void forward(int target_port) { switch_to(Mode::Forward, target_port); }
    void refuse() { switch_to(Mode::Refuse, target_port_); }
    void swallow() { switch_to(Mode::Swallow, target_port_); }

private:
    struct Connection {
        int client = -1;
        int upstream = -1;  // -1 while swallowed
        std::atomic<bool> done{false};
        std::thread thread;
    };

    static int listen_on(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    }

    static int connect_to(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool send_all(int fd, const char *data, ssize_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    // Runs on the connection's thread until either side ends or the relay closes it. The
    // descriptors are closed by whoever reaps the connection, never here.
    static void pump(Connection *c)
    {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            pollfd fds[2] = {{c->client, POLLIN, 0}, {c->upstream, POLLIN, 0}};
            const nfds_t count = c->upstream >= 0 ? 2 : 1;
            const int ready = ::poll(fds, count, 1000);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                break;
            bool ended = false;
            for (nfds_t i = 0; i < count && !ended; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    ended = true;
                } else if (c->upstream >= 0) {
                    ended = !send_all(i == 0 ? c->upstream : c->client, buffer.data(), n);
                }
                // Swallowed: what the client sends is read and dropped.
            }
            if (ended)
                break;
        }
        ::shutdown(c->client, SHUT_RDWR);
        if (c->upstream >= 0)
            ::shutdown(c->upstream, SHUT_RDWR);
        c->done = true;
    }

    void accept_loop()
    {
        for (;;) {
            int fd;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    return;
                reap_locked(false);
                const bool want_listening = mode_ != Mode::Refuse;
                if (want_listening && listen_fd_ < 0)
                    listen_fd_ = listen_on(port_);  // -1 while the port is busy: next round
                if (!want_listening && listen_fd_ >= 0) {
                    ::close(listen_fd_);
                    listen_fd_ = -1;
                }
                settled_ = want_listening == (listen_fd_ >= 0);
                fd = listen_fd_;
            }
            settled_cv_.notify_all();
            if (fd < 0) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN))
                continue;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            auto connection = std::make_unique<Connection>();
            connection->client = client;
            if (mode_ == Mode::Forward) {
                connection->upstream = connect_to(target_port_);
                if (connection->upstream < 0) {
                    ::close(client);
                    continue;
                }
            }
            Connection *raw = connection.get();
            connection->thread = std::thread([raw] { pump(raw); });
            connections_.push_back(std::move(connection));
        }
    }

    // all: every connection is ended first (a switch or the stop); else only finished ones go.
    void reap_locked(bool all)
    {
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection &c = **it;
            if (all) {
                ::shutdown(c.client, SHUT_RDWR);
                if (c.upstream >= 0)
                    ::shutdown(c.upstream, SHUT_RDWR);
            } else if (!c.done) {
                ++it;
                continue;
            }
            c.thread.join();
            ::close(c.client);
            if (c.upstream >= 0)
                ::close(c.upstream);
            it = connections_.erase(it);
        }
    }

    void close_connections_locked() { reap_locked(true); }

    void switch_to(Mode mode, int target_port)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        mode_ = mode;
        target_port_ = target_port;
        close_connections_locked();
        settled_ = false;
        // The acceptor opens or closes the listening socket; wait until it has.
        settled_cv_.wait_for(lock, 5s, [this] { return settled_; });
    }

    std::mutex mutex_;
    std::condition_variable settled_cv_;
    bool settled_ = true;
    bool stopping_ = false;
    Mode mode_ = Mode::Forward;
    int port_ = 0;
    int target_port_ = 0;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::list<std::unique_ptr<Connection>> connections_;
};

// ---------------------------------------------------------------------------------------------
// A plain-HTTP listener on loopback that answers nothing and counts what reaches it: where a
// redirect must not lead, it proves that nothing was sent there.

class PlainListener {
public:
    ~PlainListener() { stop(); }

    bool start()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }
    long long bytes() const { return bytes_; }
    void clear()
    {
        connections_ = 0;
        bytes_ = 0;
    }

private:
    void run()
    {
        std::vector<pollfd> fds;
        char buffer[4096];
        while (!stopping_) {
            fds.resize(1);
            fds[0] = {fd_, POLLIN, 0};
            for (int client : clients_)
                fds.push_back({client, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    ++connections_;
                    clients_.push_back(client);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    bytes_ += n;
                } else {
                    ::close(fds[i].fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
                }
            }
        }
        for (int client : clients_)
            ::close(client);
        clients_.clear();
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<long long> bytes_{0};
    std::vector<int> clients_;
};

// The client runs in this process: its peak resident size starts again from the current one, and
// growth() is how far above that the peak went since.
class PeakMemory {
public:
    void reset()
    {
        QFile file("/proc/self/clear_refs");
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("5") == 1);
        file.close();
        base_kib_ = test::status_kib("VmRSS");
        QVERIFY(base_kib_ > 0);
    }
    long long growth_mib() const { return (test::status_kib("VmHWM") - base_kib_) / 1024; }

private:
    long long base_kib_ = 0;
};

// ---------------------------------------------------------------------------------------------

const char *const kCaptchaCode = "TVRX";
const char *const kErrorStyle = "color: #e04545; font-size: 12px;";
const char *const kInfoStyle = "color: #45a045; font-size: 12px;";

// Shortened network limits of the main window's client. Connecting includes the TLS handshake,
// which on a loaded two-core machine can take a second or two by itself: the connect limit keeps
// room for that.
constexpr long kConnectMs = 4000;
constexpr long kStallS = 2;
constexpr long kDownloadMs = 3000;
// Past the stall rows' own limit (the low-speed check gives up after about 8 s), so each row shows
// the limit it is about.
constexpr long kTotalMs = 15000;

// What a body past its cap may cost the client at most: the cap itself, curl's buffers and the
// room a growing string leaves. Without the cap a 1 GiB body grew the client by about 2 GiB.
constexpr long long kBodyGrowthBoundMiB = 96;

// Room for scheduling, TLS on a loaded machine and the other requests of an action.
constexpr qint64 kMarginMs = 3000;

// The stall limit is curl's low-speed check, which judges a speed averaged over its last few
// seconds: the bytes of the request and of the response so far keep that average up for a while
// after the last byte, so a silent service is given up about six seconds after the limit itself.
constexpr qint64 kSpeedAveragingMs = 6000;

constexpr qint64 ms(std::chrono::milliseconds d) { return d.count(); }

enum class Action { Login, RefreshCaptcha, GetAnswer, Recharge, OpenUrl };

QString action_name(Action action)
{
    switch (action) {
    case Action::Login: return "登录";
    case Action::RefreshCaptcha: return "刷新验证码";
    case Action::GetAnswer: return "获取当前答案";
    case Action::Recharge: return "充值10元宝";
    case Action::OpenUrl: return "打开网页";
    }
    return {};
}

struct Outcome {
    qint64 ms = 0;          // until the user sees it all, a posted answer included
    qint64 handler_ms = 0;  // until the handler returned with its last message shown
    QString status;
    QString style;
};

struct Measured {
    QString fault;
    QString action;
    QString seen;
    qint64 bound_ms = 0;
    qint64 fault_ms = 0;
    qint64 recovery_ms = 0;
};

std::vector<Measured> &measurements()
{
    static std::vector<Measured> all;
    return all;
}

} // namespace

class FaultMatrixTest : public QObject {
    Q_OBJECT

    enum class Window { Main, SystemBrowser, NoBrowser, ShippedLimits };

    struct Row {
        QString fault;
        Window window = Window::Main;
        Action action = Action::GetAnswer;
        QString url;                          // the page to open (OpenUrl) or to read (GetAnswer)
        std::function<void()> inject;
        std::function<void()> clear;
        QString expect;                       // the status line after the fault
        bool prefix = false;                  // expect is only the start of it
        bool error = true;
        qint64 bound_ms = 0;
        qint64 at_least_ms = 0;               // a limit that must have run out first
        std::function<void(const Outcome &)> check;   // more to see after the fault
        std::function<void()> recovered;      // more to see after the action succeeded again
        bool plain_timing_only = false;       // waits out a shipped limit in full
    };

    QTemporaryDir home;
    LocalService service;
    LocalService stranger;  // the same service under a CA the client does not trust
    TcpRelay relay;
    PageServer pages;
    PageServer other_site;
    PlainListener plain;  // where no redirect may lead
    std::shared_ptr<platform::BrowserAutomation> automation;
    std::unique_ptr<WindowFixture> main_fixture;
    std::unique_ptr<WindowFixture> side_fixture;  // the window of a row that needs its own
    std::unique_ptr<ShimPath> shims;
    std::vector<Row> rows;
    // Threads a row starts; joined in cleanup() even when the row failed before its own join.
    std::vector<std::shared_ptr<std::thread>> row_threads;
    // Connections a row makes to the window; undone after the row, however it ended.
    std::vector<std::shared_ptr<QMetaObject::Connection>> row_watches;

    MainWindow &main_window() { return *main_fixture->window; }

    QString question_url() const { return QString::fromStdString(pages.url("/q")); }
    static QString question_answer() { return "答案：第1题：中国的首都是哪里？"; }

    std::shared_ptr<ApiClient> client_for(const WindowFixture &fixture, bool shortened)
    {
        ApiClientOptions options = service.client_options(fixture.token_path());
        options.base_url = relay.base_url();
        if (shortened) {
            options.connect_timeout_ms = kConnectMs;
            options.stall_timeout_s = kStallS;
            options.download_timeout_ms = kDownloadMs;
            options.total_timeout_ms = kTotalMs;
        }
        return std::make_shared<ApiClient>(options);
    }

    // The real desktop parts; the browser paths stay the fixture's own unless asked.
    std::unique_ptr<WindowFixture> real_fixture(bool automated, bool standard_browser_paths)
    {
        auto fixture = std::make_unique<WindowFixture>();
        fixture->on_real_parts();
        fixture->real_browser_paths = standard_browser_paths;
        fixture->settle_wait = 1000ms;
        if (automated)
            fixture->real_automation = automation;
        return fixture;
    }

    MainWindow &window_of(const Row &row)
    {
        return row.window == Window::Main ? main_window() : *side_fixture->window;
    }

    static QString message_of(const MainWindow &w) { return ui(w).status_label->text(); }

    // ---- actions, as the user does them ----

    void trigger(MainWindow &w, const Row &row)
    {
        switch (row.action) {
        case Action::Login:
            ui(w).phone_input->setText(DEMO_PHONE);
            ui(w).password_input->setText(DEMO_PASSWORD);
            ui(w).captcha_input->setText(kCaptchaCode);
            ui(w).login_btn->click();
            break;
        case Action::RefreshCaptcha:
            ui(w).refresh_captcha_btn->click();
            break;
        case Action::GetAnswer:
            ui(w).get_answer_btn->click();
            break;
        case Action::Recharge:
            ui(w).coin_buttons[0]->click();
            break;
        case Action::OpenUrl:
            ui(w).url_input->setText(row.url);
            ui(w).open_url_btn->click();
            break;
        }
    }

    QString success_text(const MainWindow &w, const Row &row) const
    {
        switch (row.action) {
        case Action::Login: return "登录成功";
        case Action::RefreshCaptcha: return "验证码已刷新";
        case Action::GetAnswer: return "答案获取成功";
        case Action::Recharge: return "请在打开的页面中完成支付";
        case Action::OpenUrl:
            return w.browser().control() && !w.browser().control()->automated() ? QString("系统浏览器模式：请手动复制页面内容")
                                                                        : "已打开 " + row.url;
        }
        return {};
    }

    // Every handler returns at once and the window finishes the action on its request queue;
    // the clock stops when the last message is shown and posted answers have reached the overlay.
    Outcome run_action(MainWindow &w, const Row &row)
    {
        QElapsedTimer timer;
        timer.start();
        trigger(w, row);
        Outcome outcome;
        outcome.handler_ms = timer.elapsed();
        settle(w, 600000);
        QCoreApplication::sendPostedEvents();
        outcome.ms = timer.elapsed();
        outcome.status = message_of(w);
        outcome.style = ui(w).status_label->styleSheet();
        return outcome;
    }

    // Brings the window to where the action's button is, with the page to read in front.
    void prepare(MainWindow &w, const Row &row)
    {
        service.set_coins(DEMO_PHONE, 100);
        const bool logged_in = !w.account().current_user().is_null();
        if (row.action == Action::Login || row.action == Action::RefreshCaptcha) {
            if (logged_in)
                ui(w).logout_btn->click();
            QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);
            return;
        }
        if (!logged_in) {
            ui(w).phone_input->setText(DEMO_PHONE);
            ui(w).password_input->setText(DEMO_PASSWORD);
            ui(w).captcha_input->setText(kCaptchaCode);
            ui(w).login_btn->click();
            QVERIFY(settle(w));
            QCOMPARE(message_of(w), QString("登录成功"));
        }
        if (row.action == Action::Recharge) {
            ui(w).recharge_btn->click();
            QCOMPARE(ui(w).stacked_widget->currentIndex(), 2);
            return;
        }
        w.show_user_page();
        if (row.action == Action::GetAnswer)
            open_page(w, row.url.isEmpty() ? question_url() : row.url);
    }

    void open_page(MainWindow &w, const QString &url)
    {
        ui(w).url_input->setText(url);
        ui(w).open_url_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(message_of(w), "已打开 " + url);
    }

    // After a success, leave nothing running that the next row would trip over.
    void settle_after_success(MainWindow &w, const Row &row)
    {
        if (row.action == Action::Recharge && ui(w).cancel_payment_btn->isVisible()) {
            ui(w).cancel_payment_btn->click();
            QCOMPARE(message_of(w), QString("支付已取消"));
        }
    }

    void build_rows();

private Q_SLOTS:
    void initTestCase()
    {
        // The browser profile and everything Chromium writes stay in a temporary home.
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        qputenv("HOME", home.path().toUtf8());
        QString error;
        QVERIFY2(service.start(&error), qPrintable(error));
        QVERIFY2(stranger.start(&error), qPrintable(error));
        QVERIFY(service.set_fixed_captcha_code(kCaptchaCode));
        std::string relay_error;
        QVERIFY2(relay.start(service.port(), &relay_error), relay_error.c_str());

        std::string server_error;
        QVERIFY2(pages.start("127.0.0.1", &server_error), server_error.c_str());
        QVERIFY2(other_site.start("localhost", &server_error), server_error.c_str());
        pages.set_page("/q", "<html><head><meta charset=\"utf-8\"></head><body><p>第1题：中国的首都是哪里？</p></body></html>");
        pages.set_page("/hang", "<html><head><meta charset=\"utf-8\"></head><body><p>卡住的页面</p>"
                                "<script>fetch('/hang-started').then(() => { while (true) {} });</script></body></html>");
        pages.set_page("/alert", "<html><head><meta charset=\"utf-8\"></head><body><p>弹窗后面的题目</p>"
                                 "<script>fetch('/alert-up').then(() => alert('请先登录'));</script></body></html>");
        QVERIFY(plain.start());
        other_site.set_page("/ok", "<html><head><meta charset=\"utf-8\"></head><body><p>另一个站点的题目</p></body></html>");

        auto loaded = platform::load_automation_module(platform::default_automation_module_paths());
        QVERIFY2(loaded, loaded ? "" : loaded.error().message.c_str());
        automation = *loaded;

        // The shipped limits are what the shortened ones stand for.
        const ApiClientOptions shipped;
        QCOMPARE(shipped.connect_timeout_ms, 10000L);
        QCOMPARE(shipped.stall_timeout_s, 60L);
        QCOMPARE(shipped.download_timeout_ms, 10000L);
        QCOMPARE(shipped.total_timeout_ms, 120000L);
        // The caps the size rows name in their messages.
        QCOMPARE(shipped.max_json_bytes, 16LL << 20);
        QCOMPARE(shipped.max_captcha_bytes, 2LL << 20);
        QCOMPARE(shipped.max_answer_bytes, 16LL << 20);

        main_fixture = real_fixture(true, true);
        main_fixture->save_token(*service.issue_token(DEMO_PHONE));
        main_fixture->build(client_for(*main_fixture, true));
        QCOMPARE(ui(main_window()).stacked_widget->currentIndex(), 1);
        QVERIFY(main_window().browser().control() && main_window().browser().control()->automated());
        main_window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main_window()));
        build_rows();
    }

    void cleanupTestCase()
    {
        side_fixture.reset();
        shims.reset();
        main_fixture.reset();
        relay.stop();
        plain.stop();
        // The numbers for the README table.
        for (const Measured &m : measurements())
            qInfo("| %s | %s: %s | %.1f s | %.2f s (then %.2f s once cleared) |", qPrintable(m.fault),
                  qPrintable(m.action), qPrintable(m.seen), m.bound_ms / 1000.0, m.fault_ms / 1000.0,
                  m.recovery_ms / 1000.0);
    }

    void matrix_data()
    {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < rows.size(); ++i)
            QTest::newRow(qPrintable(rows[i].fault)) << int(i);
    }

    void matrix()
    {
        QFETCH(int, index);
        const Row &row = rows[size_t(index)];
        if (row.plain_timing_only || row.window == Window::ShippedLimits)
            TAVRIX_PLAIN_TIMING_ONLY();
        service.clear_faults();
        service.set_answer_mode(AnswerMode{});
        relay.forward(service.port());

        if (row.window != Window::Main)
            QVERIFY(row.inject);  // a side window is built by the row's own injection
        else
            prepare(main_window(), row);
        if (QTest::currentTestFailed())
            return;
        if (row.inject)
            row.inject();
        if (QTest::currentTestFailed())
            return;
        MainWindow &w = window_of(row);

        const Outcome fault = run_action(w, row);
        qInfo("%s / %s: %lld ms (handler %lld ms), status \"%s\"", qPrintable(row.fault),
              qPrintable(action_name(row.action)), fault.ms, fault.handler_ms, qPrintable(fault.status));
        if (row.prefix) {
            QVERIFY2(fault.status.startsWith(row.expect), qPrintable(fault.status));
            // The prefix alone says nothing: the cause follows it.
            QVERIFY2(fault.status.size() > row.expect.size() + 3, qPrintable(fault.status));
        } else {
            QCOMPARE(fault.status, row.expect);
        }
        QCOMPARE(fault.style, QString(row.error ? kErrorStyle : kInfoStyle));
        // Whatever the fault, the window is back at the user's disposal as soon as the click is
        // handled: the service, the page and the browser are waited for elsewhere.
        QVERIFY2(fault.handler_ms <= test::scaled_ms(100),
                 qPrintable(QString("the click held the window for %1 ms").arg(fault.handler_ms)));
        const qint64 bound = test::scaled_ms(row.bound_ms);
        QVERIFY2(fault.ms <= bound, qPrintable(QString("%1 ms, bound %2 ms").arg(fault.ms).arg(bound)));
        QVERIFY2(fault.ms >= row.at_least_ms,
                 qPrintable(QString("%1 ms: given up before the %2 ms limit").arg(fault.ms).arg(row.at_least_ms)));
        if (row.check)
            row.check(fault);
        if (QTest::currentTestFailed())
            return;

        // Cleared, the same action works again, at once.
        QVERIFY(service.clear_faults());
        QVERIFY(service.set_answer_mode(AnswerMode{}));
        relay.forward(service.port());
        if (row.clear)
            row.clear();
        if (QTest::currentTestFailed())
            return;
        MainWindow &after = window_of(row);
        const Outcome recovery = run_action(after, row);
        qInfo("%s cleared / %s: %lld ms (handler %lld ms), status \"%s\"", qPrintable(row.fault),
              qPrintable(action_name(row.action)), recovery.ms, recovery.handler_ms, qPrintable(recovery.status));
        QCOMPARE(recovery.status, success_text(after, row));
        QCOMPARE(recovery.style, QString(kInfoStyle));
        if (row.recovered)
            row.recovered();
        settle_after_success(after, row);

        measurements().push_back({row.fault, action_name(row.action),
                                  row.prefix ? fault.status.left(row.expect.size()) + "…" : fault.status,
                                  row.bound_ms, fault.ms, recovery.ms});
    }

    void cleanup()
    {
        for (const std::shared_ptr<QMetaObject::Connection> &watch : row_watches)
            QObject::disconnect(*watch);
        for (const std::shared_ptr<std::thread> &thread : row_threads)
            if (thread->joinable())
                thread->join();
        side_fixture.reset();
        shims.reset();
        service.clear_faults();
        relay.forward(service.port());
    }
};

void FaultMatrixTest::build_rows()
{
    using cdp::kBodyReadTimeout;
    using cdp::kCommandTimeout;
    using cdp::kLaunchTimeout;
    using cdp::kTabAttachTimeout;
    using cdp::kTabProbeTimeout;

    auto fault = [this](const std::string &path, Fault f) {
        return [this, path, f] { QVERIFY2(service.set_fault(path, f), service.last_error().c_str()); };
    };
    auto status = [](int code, Json body) {
        Fault f;
        f.kind = Fault::Kind::Status;
        f.status = code;
        f.json = std::move(body);
        return f;
    };
    auto kind = [](Fault::Kind k, double seconds = 0, int times = -1) {
        Fault f;
        f.kind = k;
        f.seconds = seconds;
        f.times = times;
        return f;
    };
    auto forward = [this] { relay.forward(service.port()); };
    auto overlay_text = [this] { return main_window().answers().overlay()->answer_text->toPlainText(); };
    auto mark_overlay = [this] { main_window().answers().overlay()->answer_text->setPlainText("旧答案"); };

    // One page read: the fixed settle wait, the tab probes and the read itself when the page is
    // healthy take well under the margin.
    const qint64 read_ms = ms(main_fixture->settle_wait);
    // A stall of the service runs this long, well past every shortened limit; each stalls once.
    const double stall_s = 20;
    const qint64 stall_bound = kStallS * 1000 + kSpeedAveragingMs + kMarginMs;

    // ---- the network ----

    rows.push_back({"service refused (nothing listening)", Window::Main, Action::Login, {},
                    [this] { relay.refuse(); }, forward, "网络错误: ", true, true,
                    kMarginMs, 0, {}, {}});

    rows.push_back({"wrong certificate (CA not trusted)", Window::Main, Action::RefreshCaptcha, {},
                    [this] { relay.forward(stranger.port()); }, forward, "获取验证码失败: ", true, true,
                    kMarginMs, 0,
                    [](const Outcome &o) { QVERIFY2(o.status.contains("SSL") || o.status.contains("certificate"),
                                                    qPrintable(o.status)); },
                    {}});

    rows.push_back({"stall at connect (TLS never answered)", Window::Main, Action::GetAnswer, {},
                    [this] { relay.swallow(); }, forward, "无法获取用户信息", false, true,
                    kConnectMs + kMarginMs, kConnectMs, {}, {}});

    rows.push_back({"stall before the response", Window::Main, Action::Login, {},
                    fault("/login", kind(Fault::Kind::Stall, stall_s, 1)), {}, "网络错误: ", true, true,
                    stall_bound, kStallS * 1000, {}, {}});

    rows.push_back({"stall mid-body", Window::Main, Action::Recharge, {},
                    fault("/create-payment", kind(Fault::Kind::SlowBody, stall_s, 1)), {}, "网络错误: ", true, true,
                    stall_bound, kStallS * 1000,
                    [this](const Outcome &) {
                        // No order is followed after a failed creation.
                        QVERIFY(ui(main_window()).payment_info->isHidden());
                        QVERIFY(ui(main_window()).coin_buttons[0]->isEnabled());
                    },
                    {}});

    rows.push_back({"HTML error page (500)", Window::Main, Action::Login, {},
                    fault("/login", kind(Fault::Kind::HtmlError)), {}, "网络错误: ", true, true,
                    kMarginMs, 0, {}, {}});

    rows.push_back({"empty body", Window::Main, Action::GetAnswer, {},
                    fault("/get-answer", kind(Fault::Kind::EmptyBody)), {}, "获取答案失败: ", true, true,
                    read_ms + kMarginMs, 0, {}, {}});

    rows.push_back({"JSON array instead of an object", Window::Main, Action::Recharge, {},
                    fault("/create-payment", kind(Fault::Kind::JsonArray)), {}, "网络错误: 响应不是JSON对象", false,
                    true, kMarginMs, 0, {}, {}});

    {
        Row row{"201 where exactly 200 is needed", Window::Main, Action::GetAnswer, {},
                {}, {}, "获取答案失败", false, true, read_ms + kMarginMs, 0, {}, {}};
        row.inject = [=] {
            mark_overlay();
            // A body that would pass as an answer under 200.
            fault("/get-answer", status(201, Json{{"data", "/answers/1.txt"}}))();
        };
        row.check = [=](const Outcome &) { QCOMPARE(overlay_text(), QString("旧答案")); };
        row.recovered = [=] { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    {
        // The answer grown past 10 MiB: the download limit covers the transfer, and the overlay
        // has to take the whole text.
        const long long size = 10LL << 20;
        Fault large = kind(Fault::Kind::LargeBody);
        large.bytes = size;
        Row row{"10 MB answer body", Window::Main, Action::GetAnswer, {},
                {}, {}, "答案获取成功", false, false, read_ms + kDownloadMs + kMarginMs, 0, {}, {}};
        row.inject = [=] {
            mark_overlay();
            fault("/answers/*", large)();
        };
        // The answer window shows the answer's beginning at once and copies the whole of it:
        // laid out whole, 10 MB held the window for 8 to 60 s.
        row.check = [=](const Outcome &) {
            const QString unit = question_answer();
            const long long unit_bytes = unit.toUtf8().size();
            const int repeats = int((size + unit_bytes - 1) / unit_bytes);
            const QString whole = unit.repeated(repeats);
            AnswerOverlay *overlay = main_window().answers().overlay();
            QVERIFY(overlay->isVisible());
            QElapsedTimer drawn;
            drawn.start();
            overlay->repaint();
            QVERIFY2(drawn.elapsed() < test::scaled_ms(1000), qPrintable(QString("drawn in %1 ms").arg(drawn.elapsed())));
            QVERIFY(overlay_text().startsWith(whole.left(AnswerOverlay::kShownAnswerChars)));
            QVERIFY(overlay_text().size() < whole.size());
            overlay->copy_btn->click();
            QCOMPARE(QApplication::clipboard()->text().size(), whole.size());
            QVERIFY(QApplication::clipboard()->text() == whole);
        };
        row.recovered = [=] { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    {
        Fault large = kind(Fault::Kind::LargeBody);
        large.bytes = 10LL << 20;
        // The balance is asked before and after the answer: 20 MB cross, each 10 MB given the
        // time the client allows a whole answer download.
        Row row{"10 MB JSON from user info", Window::Main, Action::GetAnswer, {},
                fault("/user-info", large), {}, "答案获取成功", false, false,
                read_ms + 2 * kDownloadMs + kMarginMs, 0, {}, {}};
        row.check = [=](const Outcome &) {
            QCOMPARE(overlay_text(), question_answer());
            QCOMPARE(ui(main_window()).coin_info->text(), QString("当前元宝: %1").arg(*service.coins(DEMO_PHONE)));
        };
        // 20 MB within the matrix's short request limits, which the sanitizers do not stretch.
        row.plain_timing_only = true;
        rows.push_back(row);
    }

    {
        Row row{"slow answer download (past the limit)", Window::Main, Action::GetAnswer, {},
                {}, {}, "下载答案失败: ", true, true, read_ms + kDownloadMs + kMarginMs, kDownloadMs, {}, {}};
        row.inject = [=] {
            mark_overlay();
            fault("/answers/*", kind(Fault::Kind::SlowBody, stall_s, 1))();
        };
        row.check = [=](const Outcome &) { QCOMPARE(overlay_text(), QString("旧答案")); };
        rows.push_back(row);
    }

    {
        // Slow, but done before the limit: no premature failure.
        Row row{"slow answer download (within the limit)", Window::Main, Action::GetAnswer, {},
                {}, {}, "答案获取成功", false, false, read_ms + kDownloadMs + kMarginMs, 1000, {}, {}};
        row.inject = [=] {
            mark_overlay();
            fault("/answers/*", kind(Fault::Kind::SlowBody, 1.5, 1))();
        };
        row.check = [=](const Outcome &) { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    // ---- sizes, time and redirects: every response bounded ----

    const long long gib = 1LL << 30;
    auto stream = [=](long long bytes, bool chunked) {
        Fault f = kind(Fault::Kind::Stream);
        f.status = 200;
        f.bytes = bytes;
        f.chunked = chunked;
        return f;
    };
    // The service streams a body of 1 GiB; the client takes no more than its cap of it.
    auto bounded_memory = [](const char *name, std::function<void()> inject,
                                 std::function<void(const Outcome &)> more = {}) {
        auto peak = std::make_shared<PeakMemory>();
        return std::make_pair(
            std::function<void()>([=] {
                peak->reset();
                inject();
            }),
            std::function<void(const Outcome &o)>([=](const Outcome &o) {
                const long long grown = peak->growth_mib();
                qInfo("%s: the client grew by %lld MiB at its peak", name, grown);
                QVERIFY2(grown < test::peak_bound_mib(kBodyGrowthBoundMiB), qPrintable(QString("grew by %1 MiB").arg(grown)));
                if (more)
                    more(o);
            }));
    };

    {
        // The login's answer announces 1 GiB: refused before any of it is read.
        auto [inject, check] = bounded_memory("1 GiB login answer", fault("/login", stream(gib, false)));
        rows.push_back({"1 GiB login answer (length announced)", Window::Main, Action::Login, {}, inject, {},
                        "网络错误: 响应过大（超过16 MiB）", false, true, kMarginMs, 0, check, {}});
    }

    {
        // The balance check's answer streams 1 GiB with no length: cut off at the cap. This is
        // the request of the automatic login at start.
        auto [inject, check] = bounded_memory("1 GiB user info", fault("/user-info", stream(gib, true)));
        rows.push_back({"1 GiB user info (no length)", Window::Main, Action::GetAnswer, {}, inject, {},
                        "无法获取用户信息", false, true, read_ms + kMarginMs, 0, check, {}});
    }

    {
        auto [inject, check] = bounded_memory(
            "1 GiB answer download", [=] {
                mark_overlay();
                fault("/answers/*", stream(gib, true))();
            },
            [=](const Outcome &) { QCOMPARE(overlay_text(), QString("旧答案")); });
        Row row{"1 GiB answer download (no length)", Window::Main, Action::GetAnswer, {}, inject, {},
                "下载答案失败: 响应过大（超过16 MiB）", false, true, read_ms + kMarginMs, 0, check, {}};
        row.recovered = [=] { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    {
        auto [inject, check] = bounded_memory("1 GiB captcha", fault("/captcha", stream(gib, true)));
        rows.push_back({"1 GiB captcha (no length)", Window::Main, Action::RefreshCaptcha, {}, inject, {},
                        "获取验证码失败: 获取验证码失败: 响应过大（超过2 MiB）", false, true, kMarginMs, 0, check, {}});
    }

    {
        // Two bytes a second keep curl's low-speed check content; only the total limit ends it.
        Fault trickle = kind(Fault::Kind::Trickle, 120, 1);
        trickle.bytes = 2;
        rows.push_back({"trickle of 2 bytes a second", Window::Main, Action::Login, {},
                        fault("/login", trickle), {}, "网络错误: Operation timed out after ", true, true,
                        kTotalMs + kMarginMs, kTotalMs, {}, {}});
    }

    // A 307 keeps the method and the body: followed, the password or the token would go to
    // whoever the Location names, here a plain-http listener. Nothing may reach it.
    auto redirect_to = [](int code, const std::string &location) {
        Fault f;
        f.kind = Fault::Kind::Redirect;
        f.status = code;
        f.location = location;
        return f;
    };
    auto nothing_sent = [this](const Outcome &) {
        QTest::qWait(200);  // a connection on its way would have arrived
        QCOMPARE(plain.connections(), 0);
        QCOMPARE(plain.bytes(), 0LL);
    };
    {
        Row row{"307 to plain http at login", Window::Main, Action::Login, {}, {}, {},
                "网络错误: 已拒绝重定向到其他地址", false, true, kMarginMs, 0, nothing_sent, {}};
        row.inject = [=] {
            plain.clear();
            fault("/login", redirect_to(307, plain.url("/api/login")))();
        };
        rows.push_back(row);
    }
    {
        Row row{"307 to plain http for an answer", Window::Main, Action::GetAnswer, {}, {}, {},
                "获取答案失败: 已拒绝重定向到其他地址", false, true, read_ms + kMarginMs, 0, nothing_sent, {}};
        row.inject = [=] {
            plain.clear();
            fault("/get-answer", redirect_to(307, plain.url("/api/get-answer")))();
        };
        rows.push_back(row);
    }
    {
        // The same service under another https origin (its own port, past the relay): the token
        // would leave the service's origin, so the redirect is refused all the same.
        Row row{"307 to another https origin at recharge", Window::Main, Action::Recharge, {}, {}, {},
                "网络错误: 已拒绝重定向到其他地址", false, true, kMarginMs, 0, {}, {}};
        row.inject = [=] {
            QVERIFY(service.clear_requests());
            fault("/create-payment",
                  redirect_to(307, "https://127.0.0.1:" + std::to_string(service.port()) + "{path}"))();
        };
        row.check = [=](const Outcome &) {
            // The service saw the one request through the relay, never a second one.
            int asked = 0;
            for (const RecordedRequest &r : service.requests().value_or(std::vector<RecordedRequest>{}))
                asked += r.path == "/api/create-payment";
            QCOMPARE(asked, 1);
            QVERIFY(ui(main_window()).payment_info->isHidden());
        };
        rows.push_back(row);
    }
    {
        // Within the service's own origin a 307 is followed, body and all: the login goes through.
        Fault moved = redirect_to(307, "https://127.0.0.1:" + std::to_string(relay.port()) + "{path}");
        moved.times = 1;
        Row row{"307 within the service's origin at login", Window::Main, Action::Login, {}, {}, {},
                "登录成功", false, false, kMarginMs, 0, {}, {}};
        row.inject = [=] {
            QVERIFY(service.clear_requests());
            fault("/login", moved)();
        };
        row.check = [=](const Outcome &) {
            int asked = 0;
            for (const RecordedRequest &r : service.requests().value_or(std::vector<RecordedRequest>{}))
                asked += r.path == "/api/login" && r.method == "POST" && r.body.find(DEMO_PHONE) != std::string::npos;
            QCOMPARE(asked, 2);
        };
        rows.push_back(row);
    }
    {
        // The answer link carries no token: an https redirect is followed.
        Fault moved = redirect_to(302, "https://127.0.0.1:" + std::to_string(service.port()) + "{path}");
        moved.times = 1;
        Row row{"answer download redirected over https", Window::Main, Action::GetAnswer, {}, {}, {},
                "答案获取成功", false, false, read_ms + kMarginMs, 0, {}, {}};
        row.inject = [=] {
            mark_overlay();
            fault("/answers/*", moved)();
        };
        row.check = [=](const Outcome &) { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }
    {
        Row row{"answer download redirected to plain http", Window::Main, Action::GetAnswer, {}, {}, {},
                "下载答案失败: 已拒绝重定向到其他地址", false, true, read_ms + kMarginMs, 0, {}, {}};
        row.inject = [=] {
            plain.clear();
            mark_overlay();
            fault("/answers/*", redirect_to(302, plain.url("/answers/1.txt")))();
        };
        row.check = [=](const Outcome &o) {
            nothing_sent(o);
            QCOMPARE(overlay_text(), QString("旧答案"));
        };
        rows.push_back(row);
    }

    {
        Row row{"invalid Base64 captcha", Window::Main, Action::RefreshCaptcha, {}, {}, {},
                "刷新验证码失败: 无效的Base64数据", false, true, kMarginMs, 0, {}, {}};
        auto before = std::make_shared<qint64>(0);
        row.inject = [=] {
            *before = ui(main_window()).captcha_label->pixmap(Qt::ReturnByValue).cacheKey();
            QVERIFY(!ui(main_window()).captcha_label->pixmap(Qt::ReturnByValue).isNull());
            fault("/captcha", status(200, Json{{"captcha_id", "bad-1"}, {"image", "%%% 这不是Base64 %%%"}}))();
        };
        // The previous picture stays.
        row.check = [=](const Outcome &) {
            QCOMPARE(ui(main_window()).captcha_label->pixmap(Qt::ReturnByValue).cacheKey(), *before);
        };
        row.recovered = [=] { QVERIFY(!ui(main_window()).captcha_label->pixmap(Qt::ReturnByValue).isNull()); };
        rows.push_back(row);
    }

    {
        const std::string not_a_picture = QByteArray("GIF89a but nothing else follows").toBase64().toStdString();
        Row row{"captcha bytes that are no image", Window::Main, Action::RefreshCaptcha, {},
                fault("/captcha", status(200, Json{{"captcha_id", "bad-2"}, {"image", not_a_picture}})), {},
                "验证码已刷新", false, false, kMarginMs, 0, {}, {}};
        row.check = [=](const Outcome &) { QVERIFY(ui(main_window()).captcha_label->pixmap(Qt::ReturnByValue).isNull()); };
        row.recovered = [=] { QVERIFY(!ui(main_window()).captcha_label->pixmap(Qt::ReturnByValue).isNull()); };
        rows.push_back(row);
    }

    {
        // Not a fault of the service, but a charset a client must decode: the GBK row must show
        // the very text the UTF-8 one shows.
        Row row{"answer in GBK", Window::Main, Action::GetAnswer, {},
                {}, {}, "答案获取成功", false, false, read_ms + kMarginMs, 0, {}, {}};
        row.inject = [=] {
            mark_overlay();
            AnswerMode gbk;
            gbk.charset = AnswerMode::Charset::Gbk;
            QVERIFY(service.set_answer_mode(gbk));
        };
        row.check = [=](const Outcome &) { QCOMPARE(overlay_text(), question_answer()); };
        row.clear = [this] { QVERIFY(service.set_answer_mode(AnswerMode{})); };
        row.recovered = [=] { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    // ---- the browser ----

    {
        // The browser dies while the client waits before reading: the read fails, the client
        // starts a new browser and reads its first tab.
        Row row{"browser killed mid-read", Window::Main, Action::GetAnswer, {}, {}, {},
                "无法获取页面内容，请确保网页已加载", false, true,
                2 * read_ms + ms(kLaunchTimeout) + 2 * ms(kTabProbeTimeout + kTabAttachTimeout) +
                    ms(kCommandTimeout) + kMarginMs,
                0, {}, {}};
        auto killed = std::make_shared<std::atomic<int>>(0);
        auto watch = std::make_shared<QMetaObject::Connection>();
        row_watches.push_back(watch);
        row.inject = [=] {
            // The answer flow says it reads the page just before the read begins with its
            // settle wait: the browser is killed there, on whichever thread says it.
            *watch = QObject::connect(&main_window().answers(), &AnswerFlow::status,
                                      [=](const QString &text, bool) {
                                          if (text != "正在获取页面内容..." || killed->load() > 0)
                                              return;
                                          for (pid_t pid : our_browsers()) {
                                              ::kill(pid, SIGKILL);
                                              ++*killed;
                                          }
                                      });
        };
        row.check = [=](const Outcome &) {
            QObject::disconnect(*watch);
            QVERIFY(*killed > 0);
        };
        row.clear = [=] { open_page(main_window(), question_url()); };
        row.recovered = [=] { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    {
        // Reading a tab whose renderer never returns from a script: the first read, a reload
        // and the second read each end at their own time limits.
        const qint64 bound = 2 * (ms(kTabProbeTimeout) + ms(kTabAttachTimeout)) + 2 * read_ms +
                             2 * ms(kBodyReadTimeout) + ms(kCommandTimeout) + kMarginMs;
        Row row{"page in an endless script", Window::Main, Action::GetAnswer,
                QString::fromStdString(pages.url("/hang")), {}, {},
                "无法获取页面内容，请确保网页已加载", false, true, bound, ms(kBodyReadTimeout), {}, {}};
        // The script tells the page server just before it enters its endless loop.
        row.inject = [=] {
            QTRY_VERIFY_WITH_TIMEOUT(pages.hits("/hang-started") > 0, int(test::scaled_ms(10000)));
        };
        // The user opens a page of another site: a fresh renderer, read as usual.
        row.clear = [=] { open_page(main_window(), QString::fromStdString(other_site.url("/ok"))); };
        row.recovered = [=] { QCOMPARE(overlay_text(), QString("答案：另一个站点的题目")); };
        rows.push_back(row);
    }

    {
        const qint64 bound = 2 * (ms(kTabProbeTimeout) + ms(kTabAttachTimeout)) + 2 * read_ms +
                             2 * ms(kBodyReadTimeout) + ms(kCommandTimeout) + kMarginMs;
        Row row{"JavaScript alert blocking the page", Window::Main, Action::GetAnswer,
                QString::fromStdString(pages.url("/alert")), {}, {},
                "无法获取页面内容，请确保网页已加载", false, true, bound, 0, {}, {}};
        // The script tells the page server just before it raises the alert.
        row.inject = [=] { QTRY_VERIFY_WITH_TIMEOUT(pages.hits("/alert-up") > 0, int(test::scaled_ms(10000))); };
        row.clear = [=] { open_page(main_window(), question_url()); };
        row.recovered = [=] { QCOMPARE(overlay_text(), question_answer()); };
        rows.push_back(row);
    }

    {
        // No browser at any of the paths and none on PATH: the installer finds no terminal and
        // shows its dialog; opening a page then fails at once. Installing one (here: the path
        // appears) lets the next open start it.
        Row row{"no browser installed", Window::NoBrowser, Action::OpenUrl, question_url(), {}, {},
                "打开URL失败", false, true, kMarginMs, 0, {}, {}};
        row.inject = [this] {
            shims = std::make_unique<ShimPath>(ShimPath::Mode::Replace);
            QVERIFY(shims->valid());
            QVERIFY(shims->link("which", "/usr/bin/which"));
            QVERIFY(shims->add("zenity", ShimBehaviour::exiting(0)));
            side_fixture = real_fixture(true, false);
            QVERIFY(QFile::remove(side_fixture->dir.filePath("browser")));
            side_fixture->save_token(*service.issue_token(DEMO_PHONE));
            side_fixture->build(client_for(*side_fixture, true));
            QCOMPARE(ui(*side_fixture->window).stacked_widget->currentIndex(), 1);
            // The installer told the user how to get a browser, on the browser's start thread.
            QTRY_COMPARE_WITH_TIMEOUT(int(shims->calls_of("zenity").size()), 1, int(test::scaled_ms(10000)));
        };
        row.clear = [this] {
            shims.reset();  // PATH as before
            QVERIFY(QFile::link("/usr/bin/chromium", side_fixture->dir.filePath("browser")));
        };
        rows.push_back(row);
    }

    {
        // System-browser mode: xdg-open never returns. It is killed at its limit and the URL goes
        // to the desktop's opener, so the user gets the mode's usual message after the limit.
        const qint64 limit = ms(BrowserEnvironment{}.xdg_open_limit);
        Row row{"xdg-open hanging", Window::SystemBrowser, Action::OpenUrl, question_url(), {}, {},
                "系统浏览器模式：请手动复制页面内容", false, false, limit + kMarginMs, limit, {}, {}};
        row.inject = [this] {
            shims = std::make_unique<ShimPath>(ShimPath::Mode::Prepend);
            QVERIFY(shims->valid());
            ShimBehaviour hang;
            hang.sleep_seconds = 120;
            QVERIFY(shims->add("xdg-open", hang));
            side_fixture = real_fixture(false, false);
            side_fixture->save_token(*service.issue_token(DEMO_PHONE));
            side_fixture->build(client_for(*side_fixture, true));
            QVERIFY(side_fixture->window->browser().control() && !side_fixture->window->browser().control()->automated());
            shims->clear_calls();
        };
        auto end_hanging = [this] {
            // The killed one is gone. The desktop's opener, which gets the URL next, starts
            // xdg-open again, detached, and nobody waits for that one: it is ended here.
            QTRY_VERIFY_WITH_TIMEOUT(shims->calls_of("xdg-open").size() >= 2, 5000);
            const auto calls = shims->calls_of("xdg-open");
            QVERIFY2(::kill(pid_t(calls.front().pid), 0) != 0, "the hanging xdg-open was not killed");
            for (const ShimCall &call : calls)
                ::kill(pid_t(call.pid), SIGKILL);
        };
        row.check = [=](const Outcome &) { end_hanging(); };
        row.clear = [this] {
            QVERIFY(shims->add("xdg-open", ShimBehaviour::exiting(0)));
            shims->clear_calls();
        };
        row.recovered = [this] {
            const auto calls = shims->calls_of("xdg-open");
            QCOMPARE(int(calls.size()), 1);
            QCOMPARE(calls.front().args, std::vector<std::string>{question_url().toStdString()});
        };
        rows.push_back(row);
    }

    {
        // The shipped connect limit, end to end, on a window of its own.
        const qint64 limit = ApiClientOptions{}.connect_timeout_ms;
        Row row{"stall at connect, shipped 10 s limit", Window::ShippedLimits, Action::RefreshCaptcha, {}, {},
                forward, "获取验证码失败: ", true, true, limit + kMarginMs, limit, {}, {}};
        row.inject = [this] {
            side_fixture = real_fixture(true, true);
            side_fixture->build(client_for(*side_fixture, false));
            QCOMPARE(ui(*side_fixture->window).stacked_widget->currentIndex(), 0);
            // The announcement workers are done before the connections start to hang.
            QTRY_VERIFY(ui(*side_fixture->window).notification_content->text() != "暂无通知");
            relay.swallow();
        };
        rows.push_back(row);
    }
}

QTEST_MAIN(FaultMatrixTest)
#include "test_fault_matrix.moc"
