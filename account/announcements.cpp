// The official-site link, the tutorial and the notification of the login page, each fetched
// once on a worker of its own.

#include <QLabel>
#include <QPointer>

#include <thread>

#include "app/gui_post.h"
#include "app/main_window.h"
#include "app/untrusted_text.h"
#include "service/api_client.h"
#include "service/json_text.h"
#include "service/web_link.h"

namespace tavrix {

namespace {

// The member's text when the fetch succeeded and it is present and non-empty.
QString announced_text(const ApiResult &result, const char *member)
{
    return result.success ? json_member_text(result.data, member, QString()) : QString();
}

} // namespace

void MainWindow::load_external_data()
{
    load_official_site();
    load_tutorial();
    load_notifications();
}

void MainWindow::load_official_site()
{
    std::thread([client = api_client, guard = QPointer<MainWindow>(this)] {
        const QString url = announced_text(client->get_official_site(), "url");
        // The label hands its link to the desktop's opener, which would as well start a program
        // for a file: or custom-scheme target: only web pages become the link.
        if (url.isEmpty() || !is_web_page_url(url))
            return;
        post_to_window(guard, [url](MainWindow &window) {
            // The address comes from the network: escaped, it cannot change the label's markup.
            window.official_site_label->setText("<a href=\"" + url.toHtmlEscaped() +
                                                "\" class=\"link-label\">点我访问官网</a>");
        });
    }).detach();
}

void MainWindow::load_tutorial()
{
    load_text_announcement(&ApiClient::get_tutorial, &MainWindow::tutorial_content, "暂无教程内容");
}

void MainWindow::load_notifications()
{
    load_text_announcement(&ApiClient::get_notifications, &MainWindow::notification_content, "暂无通知");
}

void MainWindow::load_text_announcement(ApiResult (ApiClient::*fetch)(), QLabel *MainWindow::*label,
                                        const char *fallback)
{
    std::thread([client = api_client, guard = QPointer<MainWindow>(this), fetch, label, fallback] {
        QString text = announced_text(((*client).*fetch)(), "content");
        if (text.isEmpty())
            text = fallback;
        post_to_window(guard, [label, text](MainWindow &window) { show_untrusted_text(window.*label, text); });
    }).detach();
}

} // namespace tavrix
