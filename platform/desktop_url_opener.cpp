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
    Expected<void> open(const std::string &url) override
    {
        // The desktop services live in the GUI application's platform plugin; without one
        // there is nobody to hand the URL to.
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
            return unexpected("没有图形界面应用，无法调用系统默认浏览器");
        const QString text = QString::fromStdString(url);
        QUrl target = QUrl::fromUserInput(text);
        if (!target.isValid())
            target = QUrl(text);
        if (!target.isValid() || target.isEmpty())
            return unexpected("无效的URL: " + url);
        if (!QDesktopServices::openUrl(target))
            return unexpected("系统默认浏览器无法打开 " + url);
        return {};
    }
};

} // namespace

std::shared_ptr<UrlOpener> make_desktop_url_opener()
{
    return std::make_shared<DesktopUrlOpener>();
}

} // namespace tavrix::platform
