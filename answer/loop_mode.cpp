// Loop mode: start and stop the loop worker from the two buttons and Shift+L.

#include <QLineEdit>
#include <QPushButton>

#include <optional>

#include "answer/loop_thread.h"
#include "app/main_window.h"

namespace tavrix {

namespace {

// A decimal whole number with an optional sign; white space around it is ignored.
std::optional<long long> parse_interval(const QString &text)
{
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
        const int digit = trimmed[position].digitValue();
        if (digit < 0 || trimmed[position].category() != QChar::Number_DecimalDigit)
            return std::nullopt;
        if (value < 1000000000LL)
            value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace

void MainWindow::set_loop_buttons_running(bool running)
{
    start_loop_btn->setText(running ? "停止循环获取" : "开始循环获取");
    loop_control_btn->setText(running ? "停止循环获取 (或按Shift+L)" : "循环获取答案 (或按Shift+L)");
}

void MainWindow::toggle_loop()
{
    if (loop_thread && loop_thread->is_alive()) {
        loop_thread->stop();
        loop_thread = nullptr;
        set_loop_buttons_running(false);
        show_status("已停止循环获取");
        loop_coin_deducted = std::make_shared<std::atomic<bool>>(false);
        return;
    }

    const std::optional<long long> interval = parse_interval(loop_interval->text());
    if (!interval) {
        show_status("请输入有效的数字", true);
        return;
    }
    if (*interval < 1 || *interval > 60) {
        show_status("循环间隔必须在1-60秒之间", true);
        return;
    }
    // A fresh flag object per run: a stopped worker still finishing a charged pass sets
    // only its own run's flag.
    // Workers that have ended are done with this window; forget them.
    for (auto it = loop_workers_.begin(); it != loop_workers_.end();) {
        if ((*it)->is_alive()) {
            ++it;
        } else {
            (*it)->join();
            it = loop_workers_.erase(it);
        }
    }
    auto run_flag = std::make_shared<std::atomic<bool>>(false);
    loop_coin_deducted = run_flag;
    auto worker = std::make_unique<LoopThread>(
        static_cast<int>(*interval), [this, run_flag] { get_answer(QString(), false, true, run_flag); });
    loop_thread = worker.get();
    loop_workers_.push_back(std::move(worker));
    loop_thread->start();
    set_loop_buttons_running(true);
    show_status(QString("已开始循环获取，间隔%1秒").arg(*interval));
}

void MainWindow::stop_loop()
{
    if (loop_thread && loop_thread->is_alive()) {
        loop_thread->stop();
        loop_thread = nullptr;
    }
    set_loop_buttons_running(false);
    get_answer_btn->setEnabled(true);
}

} // namespace tavrix
