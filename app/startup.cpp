#include "app/startup.h"

#include <QtGlobal>

#include "platform/automation_loader.h"
#include "platform/console.h"

namespace tavrix {

bool AUTOMATION_AVAILABLE = false;

namespace {
std::shared_ptr<platform::BrowserAutomation> &module_slot()
{
    static std::shared_ptr<platform::BrowserAutomation> module;
    return module;
}
} // namespace

void run_startup_probe()
{
    std::string error;
    module_slot() = platform::load_automation_module(platform::default_automation_module_paths(), &error);
    AUTOMATION_AVAILABLE = module_slot() != nullptr;
    if (!AUTOMATION_AVAILABLE)
        platform::print_line("警告: 浏览器自动化组件不可用（" + error + "），将使用系统浏览器");
}

std::shared_ptr<platform::BrowserAutomation> automation_module()
{
    return module_slot();
}

QByteArray display_platform_for_environment()
{
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? QByteArray("wayland") : QByteArray("xcb");
}

void apply_display_platform()
{
    qputenv("QT_QPA_PLATFORM", display_platform_for_environment());
}

} // namespace tavrix
