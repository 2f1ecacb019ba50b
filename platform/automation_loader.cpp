#include "platform/automation_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/platform_config.h"

namespace tavrix::platform {

namespace {

const char kModuleName[] = "libtavrix_automation.so";

std::string executable_directory()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    std::string exe(path, static_cast<std::size_t>(length));
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

} // namespace

std::vector<std::string> default_automation_module_paths()
{
    std::vector<std::string> paths;
    std::string beside = executable_directory();
    if (!beside.empty())
        paths.push_back(beside + "/" + kModuleName);
    paths.push_back(std::string(TAVRIX_MODULE_DIR) + "/" + kModuleName);
    return paths;
}

Expected<std::shared_ptr<BrowserAutomation>> load_automation_module(const std::vector<std::string> &paths)
{
    std::string reasons;
    auto note = [&](const std::string &path, const std::string &why) {
        if (!reasons.empty())
            reasons += "；";
        reasons += path + ": " + why;
    };
    for (const auto &path : paths) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) {
            note(path, "文件不存在");
            continue;
        }
        // The module stays loaded for the life of the process: objects and threads it created
        // may outlive any handle we give out, so it is never closed.
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = ::dlerror();
            note(path, why ? why : "无法加载");
            continue;
        }
        auto create = reinterpret_cast<TavrixAutomationCreateFn>(::dlsym(handle, TAVRIX_AUTOMATION_ENTRY));
        if (!create) {
            note(path, std::string("缺少入口 ") + TAVRIX_AUTOMATION_ENTRY);
            continue;
        }
        BrowserAutomation *automation = create();
        if (!automation) {
            note(path, "入口没有返回对象");
            continue;
        }
        return std::shared_ptr<BrowserAutomation>(automation);
    }
    return unexpected("无法加载浏览器自动化模块: " + (reasons.empty() ? std::string("没有可搜索的位置") : reasons));
}

} // namespace tavrix::platform
