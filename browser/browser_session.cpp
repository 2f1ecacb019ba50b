/*
 * Turns an address typed by the user, or handed over by other code, into a page opened through one
 * shared BrowserControl. The controller is made on first need and published atomically, so any
 * thread can fetch it without the mutex. The typed path checks the input on the calling thread,
 * queues the blocking open and reports through status signals; open_page blocks its caller
 * instead.
 */
#include "browser/browser_session.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "platform/task_queue.h"
#include "platform/gui_thread.h"

namespace tavrix {

BrowserSession::BrowserSession(BrowserEnvironment environment, TaskQueue &requests, QObject *parent)
    : QObject(parent), environment_(std::move(environment)), requests_(requests)
{
    // Keeps ensure_control() short for its caller: the controller's constructor returns while the
    // browser search and launch run on another thread.
    environment_.start_in_background = true;
    // The controller may outlive this session (page readers hold it): its warning reaches the
    // status line only while the session is there.
    const QPointer<const QObject> guard(this);
    environment_.warn = [this, guard](const std::string &text) {
        run_on_gui(guard, [this, text] { Q_EMIT status(QString::fromStdString(text), true); });
    };
    url_row_ = new QWidget();
    url_row_->setObjectName("url_container");
    auto *layout = new QHBoxLayout(url_row_);
    url_input_ = new QLineEdit();
    url_input_->setObjectName("url_input");
    url_input_->setPlaceholderText("请输入URL地址");
    open_url_btn_ = new QPushButton("打开网页");
    open_url_btn_->setObjectName("open_url_btn");
    layout->addWidget(url_input_);
    layout->addWidget(open_url_btn_);
    url_row_->hide();
    connect(open_url_btn_, &QPushButton::clicked, this, [this] { open_url(); });
}

std::shared_ptr<BrowserControl> BrowserSession::control() const
{
    return std::atomic_load(&control_);
}

std::shared_ptr<BrowserControl> BrowserSession::ensure_control()
{
    std::shared_ptr<BrowserControl> existing = control();
    if (existing)
        return existing;
    // The window and the request queue may both be first; one controller, one browser.
    std::lock_guard<std::mutex> lock(make_mutex_);
    // A second look under the mutex: another thread may have stored a controller after the first
    // load, and making another would launch a second browser.
    existing = control();
    if (existing)
        return existing;
    auto made = std::make_shared<BrowserControl>(environment_);
    std::atomic_store(&control_, made);
    return made;
}

void BrowserSession::open_url()
{
    QString url = url_input_->text().trimmed();
    if (url.isEmpty()) {
        Q_EMIT status("请输入URL地址", true);
        return;
    }
    if (!url.startsWith("http://") && !url.startsWith("https://"))
        url = "http://" + url;
    Q_EMIT status("正在打开 " + url + "...", false);
    // Comes before ensure_control(), so directly connected slots finish before the controller
    // exists and its launch begins.
    if (!control())
        Q_EMIT start_requested();
    const std::shared_ptr<BrowserControl> browser = ensure_control();
    struct Opened {
        bool ok;
        bool automated;
    };
    // The task's own shared_ptr keeps the controller alive until the open ends, which may include
    // waiting for the background start.
    requests_.run(
        this, [browser, target = url.toStdString()] { return Opened{browser->open_url(target), browser->automated()}; },
        [this, url](const Opened &opened) {
            if (opened.ok) {
                Q_EMIT status("已打开 " + url, false);
                if (!opened.automated)
                    Q_EMIT status("系统浏览器模式：请手动复制页面内容", false);
            } else {
                Q_EMIT status("打开URL失败", true);
            }
        });
}

void BrowserSession::open_page(const std::string &url)
{
    ensure_control()->open_url(url);
}

void BrowserSession::close_browser()
{
    // Uses control(), not ensure_control(), so that quitting never starts a browser just to close
    // it.
    if (const std::shared_ptr<BrowserControl> browser = control())
        browser->close_browser();
}

} // namespace tavrix
