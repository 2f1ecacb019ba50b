// The URL row: opens the typed address in the controlled browser.

#include <QLabel>
#include <QLineEdit>

#include "app/main_window.h"
#include "browser/browser_control.h"

namespace tavrix {

void MainWindow::open_url()
{
    QString url = url_input->text().trimmed();
    if (url.isEmpty()) {
        show_status("请输入URL地址", true);
        return;
    }
    if (!url.startsWith("http://") && !url.startsWith("https://"))
        url = "http://" + url;
    show_status("正在打开 " + url + "...");
    status_label->repaint();  // the open below blocks; let the user see what is happening
    if (!browser_control)
        start_browser_and_monitor();
    if (browser_control->open_url(url.toStdString())) {
        show_status("已打开 " + url);
        if (!browser_control->automated())
            show_status("系统浏览器模式：请手动复制页面内容");
    } else {
        show_status("打开URL失败", true);
    }
}

} // namespace tavrix
