#pragma once
// The browser session: the controller of the browser the client drives, and the URL row that
// opens a typed address in it. The controller is made on first need and shared with the
// threads that read pages.

#include <QObject>

#include <memory>
#include <mutex>
#include <string>

#include "browser/browser_control.h"

class QLineEdit;
class QPushButton;
class QWidget;

namespace tavrix {

class TaskQueue;

class BrowserSession : public QObject {
    Q_OBJECT

public:
    // Opening a typed address runs on requests, behind whatever the window asked for before.
    BrowserSession(BrowserEnvironment environment, TaskQueue &requests, QObject *parent = nullptr);

    // Whether pages can be read: an automated browser, not the desktop's own (fixed for the
    // process). Any thread.
    bool automated() const { return environment_.automation != nullptr; }

    // The URL row, hidden until someone is logged in; the window places it.
    QWidget *url_row() const { return url_row_; }

    // Any thread: null until the controller exists.
    std::shared_ptr<BrowserControl> control() const;
    // Any thread: the controller, made first if there is none. The window does not wait for
    // the browser: its first use does.
    std::shared_ptr<BrowserControl> ensure_control();

    void open_url();
    // Opens a page the client was given (a payment page), in whichever browser there is. Blocks
    // while a browser starts: call it on a worker.
    void open_page(const std::string &url);
    // The client is quitting: the browser closes cleanly, if one was started; bounded by the
    // controller's own close limit.
    void close_browser();

Q_SIGNALS:
    // The URL row was used before anything started the browser and the key watch.
    void start_requested();
    void status(const QString &text, bool is_error);

private:
    BrowserEnvironment environment_;
    TaskQueue &requests_;
    std::shared_ptr<BrowserControl> control_;   // atomic access: page readers run on other threads
    std::mutex make_mutex_;                     // one ensure_control() makes the controller
    QWidget *url_row_ = nullptr;
    QLineEdit *url_input_ = nullptr;
    QPushButton *open_url_btn_ = nullptr;
};

} // namespace tavrix
