/*
 * Runs a keyboard listener on a thread of its own and turns three key chords into events for
 * another object's queue. start launches run, which blocks in the listener's wait while presses
 * and releases update the set of held keys. Shift+Q reads the browser page on the listening thread
 * before posting, while Shift+A and Shift+L post flags only. stop raises a flag and ends the
 * listener; join then waits for the thread, an order the destructor keeps.
 */
#include "answer/hotkey_monitor.h"

#include <QCoreApplication>

#include <exception>

#include "answer/answer_events.h"
#include "browser/browser_control.h"
#include "platform/console.h"

namespace tavrix {

namespace {

bool is_letter(const platform::KeyIdentity &key, char32_t lower)
{
    // Subtracting 32 gives the ASCII capital: q is 113 and Q is 81, so the letter matches in
    // either case.
    return key.is_character() && (key.character == lower || key.character == lower - 32);
}

} // namespace

HotkeyMonitor::HotkeyMonitor(std::shared_ptr<BrowserControl> browser_control, QObject *event_target,
                             std::unique_ptr<platform::KeyboardListener> listener)
    : browser_control(std::move(browser_control)), event_target(event_target),
      listener_(std::move(listener))
{
}

HotkeyMonitor::~HotkeyMonitor()
{
    stop();
    join();
}

void HotkeyMonitor::start()
{
    thread_ = std::thread([this] {
        run();
        // Reached after the early returns of run too, so a listener that is unavailable or fails
        // to start also counts as finished.
        finished_ = true;
    });
}

// The listener may be inside its start (the portal's handshake blocks on D-Bus for seconds):
// its stop is safe there and makes that start fail, so no lock is held around either call.
void HotkeyMonitor::stop()
{
    // Set before the listener is stopped, so that a start which fails because of it finds the flag
    // up and prints no warning.
    stopped_ = true;
    if (listener_)
        listener_->stop();
}

void HotkeyMonitor::join()
{
    if (thread_.joinable())
        thread_.join();
}

void HotkeyMonitor::run()
{
    std::string why;
    if (!listener_ || !listener_->available(&why)) {
        platform::print_line("警告: 全局键盘监听不可用（" + why + "），快捷键已禁用");
        return;
    }
    pressed_keys.clear();
    if (stopped_)
        return;
    std::string error;
    if (!listener_->start([this](const platform::KeyIdentity &key) { on_press(key); },
                          [this](const platform::KeyIdentity &key) { on_release(key); }, &error)) {
        if (!stopped_)
            platform::print_line("警告: 全局键盘监听启动失败（" + error + "），快捷键已禁用");
        return;
    }
    listener_->wait();
}

void HotkeyMonitor::on_press(const platform::KeyIdentity &key)
{
    if (stopped_)
        return;
    try {
        pressed_keys.insert(key);
        bool shift = false, q = false, a = false, l = false;
        for (const platform::KeyIdentity &held : pressed_keys) {
            shift = shift || held.special == platform::KeyIdentity::Special::LeftShift ||
                    held.special == platform::KeyIdentity::Special::RightShift;
            q = q || is_letter(held, U'q');
            a = a || is_letter(held, U'a');
            l = l || is_letter(held, U'l');
        }
        if (shift && q) {
            if (!browser_control) {
                platform::print_line("按键处理错误: 浏览器控制器不存在");
                return;
            }
            PageTextSource source = PageTextSource::Page;
            const Expected<std::string> text = browser_control->get_current_page_content(&source);
            // The read may outlast a stop, so the flag is tested again; a failed or empty read
            // posts nothing. The event queue takes ownership of the event.
            if (text && !text->empty() && !stopped_)
                QCoreApplication::postEvent(event_target,
                                            new GetAnswerEvent(QString::fromStdString(*text), false, false,
                                                               source == PageTextSource::Picture));
            // Shift is forgotten along with Q, so another Q press alone, such as a key repeat,
            // completes no chord until Shift is reported again.
            pressed_keys.clear();
        } else if (shift && a) {
            QCoreApplication::postEvent(event_target, new GetAnswerEvent(QString(), true));
            pressed_keys.clear();
        } else if (shift && l) {
            QCoreApplication::postEvent(event_target, new GetAnswerEvent(QString(), false, true));
            pressed_keys.clear();
        }
    } catch (const std::exception &error) {
        // The listener's thread must not end on what the page read or the event queue throw
        // (memory, mostly): the key watch goes on.
        platform::print_line(std::string("按键处理错误: ") + error.what());
    }
}

void HotkeyMonitor::on_release(const platform::KeyIdentity &key)
{
    try {
        pressed_keys.erase(key);
    } catch (...) {
    }
}

} // namespace tavrix
