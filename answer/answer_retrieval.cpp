// Turning a request (button, hotkey, loop pass) into an answer on screen.

#include <QCoreApplication>
#include <QLabel>

#include <exception>
#include <stdexcept>

#include "answer/answer_events.h"
#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "platform/console.h"
#include "service/api_client.h"
#include "service/json_text.h"

namespace tavrix {

namespace {

// Members that count as no link: missing, null, "", false, 0.
bool link_present(const Json &object, const char *name)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return false;
    if (it->is_string())
        return !it->get_ref<const std::string &>().empty();
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0.0;
    // An empty array or object counts as no link too; a filled one is handed on whole.
    if (it->is_array() || it->is_object())
        return !it->empty();
    return true;
}

// A failure the flow cannot go on from; it ends in the catch-all message.
class AnswerFlowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// Takes posted requests and finished answers on the GUI thread. A loop request starts or stops the
// loop rather than fetching an answer, so the get_answer call here always passes is_loop as false.
// handoff_acquire comes before the event's fields are read. Other events go to QMainWindow.
bool MainWindow::event(QEvent *event)
{
    if (event->type() == GetAnswerEvent::TYPE) {
        auto *request = static_cast<GetAnswerEvent *>(event);
        handoff_acquire(request);
        if (request->is_loop)
            toggle_loop();
        else
            get_answer(request->content, request->visibility_toggle, false);
        return true;
    }
    if (event->type() == SetAnswerEvent::TYPE) {
        handoff_acquire(event);
        answer_surface->set_answer(static_cast<SetAnswerEvent *>(event)->text);
        return true;
    }
    return QMainWindow::event(event);
}

// Runs the retrieval in order: charge decision, balance check, page text, service request,
// download, display. Each expected failure puts its reason on the status line and returns; an
// exception ends in the catch below. A visibility toggle returns before any of this and costs
// nothing.
void MainWindow::get_answer(const QString &content, bool visibility_toggle, bool is_loop,
                            std::shared_ptr<std::atomic<bool>> loop_run)
{
    // Declared outside the try so the handler can name the step that was running when the
    // exception came.
    const char *step = "开始";
    try {
        if (visibility_toggle) {
            step = "切换答案窗口";
            answer_surface->toggle_visibility();
            return;
        }

        step = "计费规则";
        if (is_loop && !loop_run)
            loop_run = loop_coin_deducted;  // only the GUI thread gets here without a run flag
        // A single request is always charged. In a loop run the flag starts the charge: while it
        // is false a pass is charged, and once it is true later passes skip both the balance check
        // and the deduction.
        const bool need_deduct = !is_loop || !(loop_run && loop_run->load());

        if (need_deduct) {
            step = "余额检查";
            const ApiResult info = api_client->get_user_info();
            if (!info.success || !info.data.is_object() || info.data.empty()) {
                show_status("无法获取用户信息", true);
                return;
            }
            // A missing balance is treated as too low, while one that is not a number raises an
            // error. A balance of 3 passes and 2.5 is refused.
            auto coins = info.data.find("coins");
            if (coins == info.data.end()) {
                show_status("元宝不足，无法获取答案", true);
                return;
            }
            if (!coins->is_number())
                throw AnswerFlowError("coins 不是数字: " + coins->dump());
            if (coins->get<double>() < 3) {
                show_status("元宝不足，无法获取答案", true);
                return;
            }
        }

        step = "读取页面";
        QString page_text = content;
        // Takes its own reference, so the browser object outlives the page read below even if the
        // member is replaced meanwhile.
        const std::shared_ptr<BrowserControl> browser = std::atomic_load(&browser_control);
        // Content supplied by the caller is used as it is, and the page is not read.
        if (page_text.isEmpty() && browser) {
            show_status("正在获取页面内容...");
            const Expected<std::string> read = browser->get_current_page_content();
            if (!read || read->empty()) {
                show_status("无法获取页面内容，请确保网页已加载", true);
                return;
            }
            page_text = QString::fromStdString(*read);
        }

        step = "请求答案";
        show_status("正在获取答案...");
        const ApiResult answer = api_client->get_answer(page_text.toStdString(), need_deduct);
        if (!answer.success) {
            show_status(json_member_text(answer.data, "message", "获取答案失败"), true);
            return;
        }
        // Set only after the service accepted the request, so a failed pass leaves the next one to
        // be charged. It is set before the download, so a download that fails does not make the
        // run pay again.
        if (need_deduct && is_loop && loop_run)
            loop_run->store(true);

        step = "答案链接";
        if (!answer.data.is_object())
            throw AnswerFlowError("答案响应不是JSON对象");
        // "data" wins over "download_url" when both are usable; the value goes to the download
        // call as JSON, whatever its type.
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
        const ApiResult download = api_client->download_answer_text(link);
        if (!download.success) {
            show_status(json_member_text(download.data, "message", "下载答案失败"), true);
            return;
        }
        const QString text = json_plain_text(download.data.value("text", Json("")));

        step = "显示答案";
        // Qt owns the event once posted and deletes it after delivery. event() above shows the
        // text, since this code may be on a worker thread.
        QCoreApplication::postEvent(this, new SetAnswerEvent(text));
        show_status("答案获取成功");

        step = "刷新余额";
        // Asks again because the earlier balance predates the charge. The answer is already on its
        // way, so a reply without "coins" simply leaves the old line standing.
        const ApiResult after = api_client->get_user_info();
        if (after.data.is_object() && !after.data.empty() && after.data.contains("coins")) {
            const QString line = "当前元宝: " + json_plain_text(after.data.at("coins"));
            run_on_gui([this, line] { coin_info->setText(line); });
        }
    } catch (const std::exception &error) {
        // The user sees only the error text; the console line adds the step it happened in.
        show_status(QString("获取答案过程中出错: %1").arg(QString::fromUtf8(error.what())), true);
        platform::print_line(std::string("详细错误: 步骤「") + step + "」: " + error.what());
    }
}

} // namespace tavrix
