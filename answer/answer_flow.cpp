/*
 * Gets the answer to a question from the service and shows it on an overlay, once on request or
 * repeatedly at an interval. Buttons and posted events end in get_answer or toggle_loop; the
 * actual work is in retrieve_answer, which runs on the request queue for single requests and on a
 * loop worker for passes. It sends the finished text back as an event, so the surface changes in
 * the object's own thread. The threads share the copied text, guarded by a mutex, and one atomic
 * flag per loop run. Workers must be joined before the surface is deleted.
 */
#include "answer/answer_flow.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <exception>
#include <optional>

#include "answer/answer_events.h"
#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "answer/hotkey_monitor.h"
#include "answer/loop_thread.h"
#include "browser/browser_session.h"
#include "platform/console.h"
#include "platform/gui_thread.h"
#include "platform/task_queue.h"
#include "service/api_client.h"
#include "service/json_text.h"

namespace tavrix {

namespace {

// A decimal whole number with an optional sign; white space around it is ignored.
std::optional<long long> parse_interval(const QString &text)
{
    // " 12 " gives 12 and "-5" gives -5, while "5s", a lone "+" and an empty field give nothing.
    // The range is left to the caller, which has a separate message for it.
    const QString trimmed = text.trimmed();
    int position = 0;
    bool negative = false;
    if (position < trimmed.size() && (trimmed[position] == '+' || trimmed[position] == '-')) {
        negative = trimmed[position] == '-';
        ++position;
    }
    if (position >= trimmed.size())
        return std::nullopt;
    long long value = 0;
    for (; position < trimmed.size(); ++position) {
        // digitValue also accepts superscript and circled digits; the category test turns those
        // away and still lets full-width digits through.
        const int digit = trimmed[position].digitValue();
        if (digit < 0 || trimmed[position].category() != QChar::Number_DecimalDigit)
            return std::nullopt;
        // Stops the value from overflowing on long input. Once it reaches 1000000000 further
        // digits are checked but no longer added, so it stays below ten thousand million and is
        // still far too large for the caller's limit of 60.
        if (value < 1000000000LL)
            value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Members that count as no link: missing, null, "", false, 0.
bool link_present(const Json &object, const char *name)
{
    // Decides whether retrieve_answer takes "data" or goes on to "download_url". Empty lists and
    // objects count as no link too.
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return false;
    if (it->is_string())
        return !it->get_ref<const std::string &>().empty();
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0.0;
    if (it->is_array() || it->is_object())
        return !it->empty();
    return true;
}

} // namespace

// The run flag exists from the start, so get_answer can hand it on before a loop has been started.
AnswerFlow::AnswerFlow(std::shared_ptr<ApiClient> api_client, const BrowserSession &browser, TaskQueue &requests,
                       ListenerFactory make_listener, QObject *parent)
    : QObject(parent), api_client_(std::move(api_client)), browser_(browser), requests_(requests),
      make_listener_(std::move(make_listener)),
      loop_coin_deducted_(std::make_shared<std::atomic<bool>>(false))
{
    // The surface is built on the overlay, so the overlay comes first here and goes last in the
    // destructor.
    overlay_ = new AnswerOverlay();
    const AnswerSurfaceChoice choice = choose_answer_surface();
    print_answer_surface_choice(choice);
    surface_ = new AnswerSurface(overlay_, choice);

    loop_settings_ = new QWidget();
    loop_settings_->setObjectName("loop_settings");
    auto *loop_layout = new QHBoxLayout(loop_settings_);
    loop_layout->setContentsMargins(0, 0, 0, 0);
    auto *loop_label = new QLabel("循环间隔(秒):");
    loop_interval_ = new QLineEdit("5");
    loop_interval_->setObjectName("loop_interval");
    loop_interval_->setFixedWidth(60);
    // The validator restrains typing, but the field can still be empty or hold an unfinished entry
    // when it is read, so toggle_loop parses and checks the range itself.
    loop_interval_->setValidator(new QIntValidator(1, 60, loop_interval_));
    start_loop_btn_ = new QPushButton("开始循环获取");
    start_loop_btn_->setObjectName("start_loop_btn");
    loop_layout->addWidget(loop_label);
    loop_layout->addWidget(loop_interval_);
    loop_layout->addWidget(start_loop_btn_);
    loop_layout->addStretch();
    loop_settings_->hide();

    get_answer_btn_ = new QPushButton("获取当前答案 (或按Shift+Q)");
    get_answer_btn_->setObjectName("get_answer_btn");
    loop_control_btn_ = new QPushButton("循环获取答案 (或按Shift+L)");
    loop_control_btn_->setObjectName("loop_control_btn");

    // An automated browser's page can be read directly; in the other mode the clipboard is the
    // source of the question, and this is where it is followed.
    if (!browser_.automated()) {
        // Kept up to date as the user copies, so that a loop pass finds the latest copy.
        QClipboard *clipboard = QGuiApplication::clipboard();
        connect(clipboard, &QClipboard::dataChanged, this, [this, clipboard] {
            // The clipboard is read before the lock is taken, so a worker waits no longer than one
            // assignment takes. Workers see copied_text_ and not the clipboard, which belongs to
            // the GUI thread.
            const QString text = clipboard->text(QClipboard::Clipboard);
            std::lock_guard<std::mutex> lock(copied_mutex_);
            copied_text_ = text;
        });
    }

    // This button and loop_control_btn_ share one toggle, so either can stop a loop the other
    // began.
    connect(start_loop_btn_, &QPushButton::clicked, this, [this] { toggle_loop(); });
    connect(get_answer_btn_, &QPushButton::clicked, this, [this] { get_answer(); });
    connect(loop_control_btn_, &QPushButton::clicked, this, [this] { toggle_loop(); });
}

AnswerFlow::~AnswerFlow()
{
    // Loop passes call back into this object, so they must have ended before its parts are
    // deleted.
    join_workers();
    delete surface_;
    delete overlay_;
}

void AnswerFlow::show_answer(const QString &text)
{
    surface_->set_answer(text);
}

// Returns whether the caller may go on. With an automated browser question stays as given, perhaps
// empty; otherwise the copied text replaces it, and a blank copy ends the request with a message.
bool AnswerFlow::take_system_browser_question(QString &question)
{
    if (browser_.automated())
        return true;
    // The fixed text the desktop's browser "reads" is no question: sent, it would cost a coin
    // for an answer to a placeholder.
    if (QThread::currentThread() == thread()) {
        // On this thread the clipboard can be asked directly; the result is stored as well, so
        // that a loop pass sees the same text.
        question = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        std::lock_guard<std::mutex> lock(copied_mutex_);
        copied_text_ = question;
    } else {
        std::lock_guard<std::mutex> lock(copied_mutex_);
        question = copied_text_;
    }
    if (!question.trimmed().isEmpty())
        return true;
    show_status("系统浏览器模式：请手动复制页面内容", true);
    return false;
}

bool AnswerFlow::event(QEvent *event)
{
    if (const GetAnswerEvent *request = GetAnswerEvent::received(event)) {
        // is_loop is looked at first: such an event toggles the loop, and its other members are
        // ignored.
        if (request->is_loop)
            toggle_loop();
        else
            get_answer(request->content, request->visibility_toggle, false, nullptr, request->content_from_picture);
        return true;
    }
    if (const SetAnswerEvent *answer = SetAnswerEvent::received(event)) {
        // Sent by retrieve_answer from whichever thread it ran on; here it is back in the thread
        // of this object, where the surface may be changed.
        show_answer(answer->text);
        return true;
    }
    // The base class handles queued signals and deferred deletion, among others, which would be
    // lost if this returned without calling it.
    return QObject::event(event);
}

void AnswerFlow::get_answer(const QString &content, bool visibility_toggle, bool is_loop,
                            std::shared_ptr<std::atomic<bool>> loop_run, bool from_picture)
{
    // Handled before a question is taken or a request queued, so showing or hiding the overlay
    // costs no coins.
    if (visibility_toggle) {
        surface_->toggle_visibility();
        return;
    }
    QString question = content;
    if (!take_system_browser_question(question))
        return;
    // Only the GUI thread reads the current run's flag.
    if (is_loop && !loop_run)
        loop_run = loop_coin_deducted_;
    // The question is copied into the task, so what the user copies while it waits in the queue
    // does not change this request.
    requests_.post([this, question, is_loop, loop_run = std::move(loop_run), from_picture] {
        retrieve_answer(question, is_loop, loop_run, from_picture);
    });
}

void AnswerFlow::retrieve_answer(const QString &given_content, bool is_loop,
                                 std::shared_ptr<std::atomic<bool>> loop_run, bool from_picture)
{
    // One request from start to finish: balance, question text, answer link, download, display,
    // new balance. It runs off the GUI thread, so it reaches the surface through a posted event
    // and the balance line through run_on_gui. A step that fails reports its reason and ends the
    // request.
    QString content = given_content;
    // give_up captures this variable by reference, so its console line names the step reached at
    // the time; set it before the work it describes.
    const char *step = "开始";
    // A reply the flow cannot go on from: one message on the status line, the details on the
    // console.
    auto give_up = [this, &step](const std::string &detail) {
        show_status(QString("获取答案过程中出错: %1").arg(QString::fromStdString(detail)), true);
        platform::print_line(std::string("详细错误: 步骤「") + step + "」: " + detail);
    };
    // Runs on loop workers too: whatever the libraries underneath throw (memory, a reply they
    // cannot represent) ends this request, not the thread and with it the client.
    try {
        // A loop pass asks for the text the user copied last; the button and Shift+Q took it
        // on the GUI thread already.
        step = "复制的内容";
        if (is_loop && !take_system_browser_question(content))
            return;

        step = "计费规则";
        // A single request is charged each time. In a loop, a pass is charged while the run's flag
        // is false, and passes after the first successful answer are not. A loop pass without a
        // flag counts as charged.
        const bool need_deduct = !is_loop || !(loop_run && loop_run->load());

        if (need_deduct) {
            step = "余额检查";
            // Asked for charged requests alone, so later passes of a loop skip this round trip and
            // go on even with a balance below 3.
            const ApiResult info = api_client_->get_user_info();
            if (!info.success || !info.data.is_object() || info.data.empty()) {
                show_status("无法获取用户信息", true);
                return;
            }
            auto coins = info.data.find("coins");
            if (coins == info.data.end()) {
                show_status("元宝不足，无法获取答案", true);
                return;
            }
            // Checked first because get<double>() throws on text; the message then carries the
            // value received.
            if (!coins->is_number()) {
                give_up("coins 不是数字: " + coins->dump());
                return;
            }
            // Exactly 3 is enough; 2 is refused.
            if (coins->get<double>() < 3) {
                show_status("元宝不足，无法获取答案", true);
                return;
            }
        }

        step = "读取页面";
        QString page_text = content;
        // The shared pointer held here keeps the browser control alive until the read is done,
        // even if the session drops it meanwhile.
        const std::shared_ptr<BrowserControl> browser = browser_.control();
        // Text that came with the request or from the clipboard takes precedence; the page is read
        // when there is none.
        if (page_text.isEmpty() && browser) {
            show_status("正在获取页面内容...");
            PageTextSource source = PageTextSource::Page;
            const Expected<std::string> read = browser->get_current_page_content(&source);
            if (!read || read->empty()) {
                show_status("无法获取页面内容，请确保网页已加载", true);
                return;
            }
            // Replaced only when the page was read here. For text handed in, the caller's value
            // stands, since it alone knows where the text came from.
            from_picture = source == PageTextSource::Picture;
            page_text = QString::fromStdString(*read);
        }

        step = "请求答案";
        show_status("正在获取答案...");
        const ApiResult answer = api_client_->get_answer(page_text.toStdString(), need_deduct);
        if (!answer.success) {
            show_status(failure_message(answer, "获取答案失败"), true);
            return;
        }
        // Set once the service has answered, so a refused request leaves the next pass charged. It
        // comes before the link and the download are looked at: if those fail, the next pass does
        // not ask for another charge.
        if (need_deduct && is_loop && loop_run)
            loop_run->store(true);

        step = "答案链接";
        if (!answer.data.is_object()) {
            give_up("答案响应不是JSON对象");
            return;
        }
        // "data" takes precedence. With "data" empty and "download_url" filled, the second is
        // used, because link_present treats the empty text as absent.
        Json link;
        if (link_present(answer.data, "data"))
            link = answer.data.at("data");
        else if (link_present(answer.data, "download_url"))
            link = answer.data.at("download_url");
        else {
            show_status("未找到答案下载链接", true);
            return;
        }

        step = "下载答案";
        const ApiResult download = api_client_->download_answer_text(link);
        if (!download.success) {
            show_status(failure_message(download, "下载答案失败"), true);
            return;
        }
        // value() throws if the download's data is not an object; the handler at the end turns
        // that into a status message.
        const QString text = json_plain_text(download.data.value("text", Json("")));

        step = "显示答案";
        // postEvent may be called from another thread and takes ownership of the event, so it must
        // be created with new and not touched afterwards.
        QCoreApplication::postEvent(this, new SetAnswerEvent(text));
        show_status("答案获取成功");
        // Recognised text may hold a wrong character or two: the last word on the status line
        // tells the user to check the question against the page.
        if (from_picture)
            show_status("已识别页面图片中的文字");

        step = "刷新余额";
        // The answer is on its way by now, so a failed refresh is passed over without a message
        // and the old balance line stays.
        const ApiResult after = api_client_->get_user_info();
        if (after.data.is_object() && !after.data.empty() && after.data.contains("coins")) {
            const QString line = "当前元宝: " + json_plain_text(after.data.at("coins"));
            run_on_gui(this, [this, line] { Q_EMIT balance_line(line); });
        }
    } catch (const std::exception &error) {
        give_up(error.what());
    }
}

void AnswerFlow::set_loop_buttons_running(bool running)
{
    start_loop_btn_->setText(running ? "停止循环获取" : "开始循环获取");
    loop_control_btn_->setText(running ? "停止循环获取 (或按Shift+L)" : "循环获取答案 (或按Shift+L)");
}

void AnswerFlow::toggle_loop()
{
    // A worker that has ended by itself counts as no loop, so the press starts a new one.
    if (loop_thread_ && loop_thread_->is_alive()) {
        // The stop is a request and nobody waits for it here, which keeps the window responsive.
        // Clearing loop_thread_ gives up the pointer alone: loop_workers_ still owns the worker
        // until it has ended and been joined.
        loop_thread_->stop();
        loop_thread_ = nullptr;
        set_loop_buttons_running(false);
        show_status("已停止循环获取");
        loop_coin_deducted_ = std::make_shared<std::atomic<bool>>(false);
        return;
    }

    // Checked before anything is changed, so a wrong interval leaves the buttons and the flag as
    // they were.
    const std::optional<long long> interval = parse_interval(loop_interval_->text());
    if (!interval) {
        show_status("请输入有效的数字", true);
        return;
    }
    if (*interval < 1 || *interval > 60) {
        show_status("循环间隔必须在1-60秒之间", true);
        return;
    }
    // Workers that have ended are done with; forget them.
    for (auto it = loop_workers_.begin(); it != loop_workers_.end();) {
        // Only workers no longer alive are joined, so the GUI thread does not wait for a pass
        // still under way; those stay for a later start or for join_workers.
        if ((*it)->is_alive()) {
            ++it;
        } else {
            (*it)->join();
            it = loop_workers_.erase(it);
        }
    }
    if (!browser_.automated()) {
        // What the user copied before the loop began counts for its first pass.
        const QString copied = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        std::lock_guard<std::mutex> lock(copied_mutex_);
        copied_text_ = copied;
    }
    // A fresh flag object per run: a stopped worker still finishing a charged pass sets
    // only its own run's flag.
    auto run_flag = std::make_shared<std::atomic<bool>>(false);
    loop_coin_deducted_ = run_flag;
    // The worker captures its own run_flag and not the member, which a later run replaces. The
    // cast cannot lose anything, as the interval lies between 1 and 60 here.
    auto worker = std::make_unique<LoopThread>(
        static_cast<int>(*interval), [this, run_flag] { retrieve_answer(QString(), true, run_flag, false); });
    // A plain pointer to an object that loop_workers_ owns from the next line on. The worker stays
    // at its address when the list grows, so the pointer remains valid until the entry is erased.
    loop_thread_ = worker.get();
    loop_workers_.push_back(std::move(worker));
    loop_thread_->start();
    set_loop_buttons_running(true);
    show_status(QString("已开始循环获取，间隔%1秒").arg(*interval));
}

// Unlike toggle_loop this cannot start a loop, so it may be called with none running; the buttons
// are reset either way.
void AnswerFlow::stop_loop()
{
    if (loop_thread_ && loop_thread_->is_alive()) {
        loop_thread_->stop();
        loop_thread_ = nullptr;
    }
    set_loop_buttons_running(false);
    get_answer_btn_->setEnabled(true);
}

void AnswerFlow::start_hotkeys()
{
    // A monitor is already in use, so a second call changes nothing and the hotkeys are not
    // handled twice.
    if (hotkey_monitor_)
        return;
    // Monitors that logout stopped and whose threads have ended are done with.
    monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                   [](const std::shared_ptr<HotkeyMonitor> &monitor) {
                                       if (!monitor->finished())
                                           return false;
                                       // finished() has just reported the end, so this join does
                                       // not hold up the GUI thread, and it has to happen before
                                       // the entry is dropped.
                                       monitor->join();
                                       return true;
                                   }),
                    monitors_.end());
    hotkey_monitor_ = std::make_shared<HotkeyMonitor>(browser_.control(), this, make_listener_());
    // Held twice on purpose: hotkey_monitor_ marks the current one, while this list keeps a
    // stopped monitor alive until its thread has been joined.
    monitors_.push_back(hotkey_monitor_);
    hotkey_monitor_->start();
}

void AnswerFlow::stop_hotkeys()
{
    if (hotkey_monitor_) {
        // Asks the monitor to stop without waiting. The reset lets start_hotkeys create a new one
        // at once, even if the old thread is still winding down.
        hotkey_monitor_->stop();
        hotkey_monitor_.reset();
    }
}

void AnswerFlow::join_workers()
{
    // After the close sequence these have been asked to stop already; asking again makes the
    // wait safe whichever way the event loop ended.
    for (auto &worker : loop_workers_)
        worker->stop();
    // Everything is told to stop before the first join, so the threads wind down side by side and
    // the wait is about that of the slowest, not the sum of them.
    for (auto &monitor : monitors_)
        monitor->stop();
    for (auto &worker : loop_workers_)
        worker->join();
    for (auto &monitor : monitors_)
        monitor->join();
}

} // namespace tavrix
