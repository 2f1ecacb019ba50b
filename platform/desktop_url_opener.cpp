#include "platform/url_opener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QString>
#include <QUrl>

namespace tavrix::platform {
namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const std::string &url, std::string *error) override
    {
        // The desktop services live in the GUI application's platform plugin; without one
        // there is nobody to hand the URL to.
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
            if (error)
                *error = "没有图形界面应用，无法调用系统默认浏览器";
            return false;
        }
        const QString text = QString::fromStdString(url);
        QUrl target = QUrl::fromUserInput(text);
        if (!target.isValid())
            target = QUrl(text);
        if (!target.isValid() || target.isEmpty()) {
            if (error)
                *error = "无效的URL: " + url;
            return false;
        }
        if (!QDesktopServices::openUrl(target)) {
            if (error)
                *error = "系统默认浏览器无法打开 " + url;
            return false;
        }
        return true;
    }
};

} // namespace

std::shared_ptr<UrlOpener> make_desktop_url_opener()
{
    return std::make_shared<DesktopUrlOpener>();
}

} // namespace tavrix::platform
