#pragma once
// The browser session: the controller of the browser the client drives, and the URL row that
// opens a typed address in it. The controller is made on first need and shared with the
// threads that read pages.

#include <QObject>

#include <memory>
#include <string>

#include "browser/browser_control.h"

class QLineEdit;
class QPushButton;
class QWidget;

namespace tavrix {

class BrowserSession : public QObject {
    Q_OBJECT

public:
    explicit BrowserSession(BrowserEnvironment environment, QObject *parent = nullptr);

    // Whether pages can be read: an automated browser, not the desktop's own (fixed for the
    // process). Any thread.
    bool automated() const { return environment_.automation != nullptr; }

    // The URL row, hidden until someone is logged in; the window places it.
    QWidget *url_row() const { return url_row_; }

    // Any thread: null until the controller exists.
    std::shared_ptr<BrowserControl> control() const;
    // GUI thread: the controller, made first if there is none. The window does not wait for
    // the browser: its first use does.
    std::shared_ptr<BrowserControl> ensure_control();

    void open_url();
    // Opens a page the client was given (a payment page), in whichever browser there is.
    void open_page(const std::string &url);
    // The client is quitting: the browser closes cleanly, if one was started.
    void close_browser();

Q_SIGNALS:
    // The URL row was used before anything started the browser and the key watch.
    void start_requested();
    void status(const QString &text, bool is_error);
    // Shown and drawn at once: what follows blocks the window for a while.
    void status_before_blocking(const QString &text);

private:
    BrowserEnvironment environment_;
    std::shared_ptr<BrowserControl> control_;   // atomic access: page readers run on other threads
    QWidget *url_row_ = nullptr;
    QLineEdit *url_input_ = nullptr;
    QPushButton *open_url_btn_ = nullptr;
};

} // namespace tavrix
