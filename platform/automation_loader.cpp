#include "platform/automation_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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

// The object the first loadable module among paths creates through its entry, or null with
// *reasons naming every place tried and why each failed.
template <typename Object>
Object *create_from_module(const std::vector<std::string> &paths, const char *entry, std::string *reasons)
{
    auto note = [&](const std::string &path, const std::string &why) {
        if (!reasons->empty())
            *reasons += "；";
        *reasons += path + ": " + why;
    };
    for (const auto &path : paths) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) {
            note(path, "文件不存在");
            continue;
        }
        // Never closed: objects and threads it created may outlive any handle we give out.
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = ::dlerror();
            note(path, why ? why : "无法加载");
            continue;
        }
        using Create = Object *(*)();
        auto create = reinterpret_cast<Create>(::dlsym(handle, entry));
        if (!create) {
            note(path, std::string("缺少入口 ") + entry);
            continue;
        }
        Object *object = create();
        if (!object) {
            note(path, "入口没有返回对象");
            continue;
        }
        return object;
    }
    if (reasons->empty())
        *reasons = "没有可搜索的位置";
    return nullptr;
}

} // namespace

const char *const kPdfTextModule = "libtavrix_pdf_text.so";
const char *const kPictureTextModule = "libtavrix_picture_text.so";

std::vector<std::string> default_module_paths(const std::string &file_name)
{
    std::vector<std::string> paths;
    std::string beside = executable_directory();
    if (!beside.empty())
        paths.push_back(beside + "/" + file_name);
    paths.push_back(std::string(TAVRIX_MODULE_DIR) + "/" + file_name);
    return paths;
}

std::vector<std::string> default_automation_module_paths()
{
    return default_module_paths(kModuleName);
}

Expected<std::shared_ptr<PdfText>> load_pdf_text_module(const std::vector<std::string> &paths)
{
    std::string reasons;
    if (PdfText *reader = create_from_module<PdfText>(paths, TAVRIX_PDF_TEXT_ENTRY, &reasons))
        return std::shared_ptr<PdfText>(reader);
    return unexpected("无法加载 PDF 读取模块: " + reasons);
}

Expected<std::shared_ptr<PictureText>> load_picture_text_module(const std::vector<std::string> &paths)
{
    // Tesseract asks OpenMP for ten threads in its inner loops; on two cores with anything else
    // running, those threads wait on each other and one recognition took 7-11 s instead of 2-2.6 s
    // on one thread. OpenMP reads its limit once, when the module's libraries load, so it is set
    // here (unless the user chose one); the client does this at start-up, before its threads.
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    std::string reasons;
    if (PictureText *reader = create_from_module<PictureText>(paths, TAVRIX_PICTURE_TEXT_ENTRY, &reasons))
        return std::shared_ptr<PictureText>(reader);
    return unexpected("无法加载图片文字识别模块: " + reasons);
}

Expected<std::shared_ptr<BrowserAutomation>> load_automation_module(const std::vector<std::string> &paths)
{
    std::string reasons;
    if (BrowserAutomation *automation = create_from_module<BrowserAutomation>(paths, TAVRIX_AUTOMATION_ENTRY, &reasons))
        return std::shared_ptr<BrowserAutomation>(automation);
    return unexpected("无法加载浏览器自动化模块: " + reasons);
}

} // namespace tavrix::platform
