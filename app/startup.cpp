#include "app/startup.h"

#include <QOpenGLContext>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>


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
std::shared_ptr<platform::PdfText> &pdf_slot()
{
    static std::shared_ptr<platform::PdfText> module;
    return module;
}
std::shared_ptr<platform::PictureText> &picture_slot()
{
    static std::shared_ptr<platform::PictureText> module;
    return module;
}
} // namespace

void run_startup_probe()
{
    auto loaded = platform::load_automation_module(platform::default_automation_module_paths());
    module_slot() = loaded ? *loaded : nullptr;
    AUTOMATION_AVAILABLE = module_slot() != nullptr;
    if (!AUTOMATION_AVAILABLE)
        platform::print_line("警告: 浏览器自动化组件不可用（" + loaded.error().message + "），将使用系统浏览器");
    if (!AUTOMATION_AVAILABLE)
        return;  // nothing to read a PDF or a picture from
    auto pdf = platform::load_pdf_text_module(platform::default_module_paths(platform::kPdfTextModule));
    pdf_slot() = pdf ? *pdf : nullptr;
    if (!pdf)
        platform::print_line("警告: PDF 读取组件不可用（" + pdf.error().message + "），无法读取标签页中的 PDF");
    auto picture = platform::load_picture_text_module(platform::default_module_paths(platform::kPictureTextModule));
    picture_slot() = picture ? *picture : nullptr;
    if (!picture)
        platform::print_line("警告: 图片文字识别组件不可用（" + picture.error().message + "），无法识别页面图片中的文字");
}

std::shared_ptr<platform::PdfText> pdf_text_module()
{
    return pdf_slot();
}

std::shared_ptr<platform::PictureText> picture_text_module()
{
    return picture_slot();
}

std::shared_ptr<platform::BrowserAutomation> automation_module()
{
    return module_slot();
}

int finish_process(int status)
{
    // Its browser connection is closed here, before the exit handlers run.
    module_slot().reset();
    std::fflush(nullptr);
    return status;
}

QByteArray display_platform_for_environment()
{
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? QByteArray("wayland") : QByteArray("xcb");
}

void apply_display_platform()
{
    qputenv("QT_QPA_PLATFORM", display_platform_for_environment());
}

namespace {
const char *const GL_INTEGRATION = "QT_XCB_GL_INTEGRATION";
bool opengl_probe_skipped = false;
} // namespace

void skip_opengl_probe()
{
    // Without a GPU the driver is Mesa's software one with LLVM behind it: about 50 MB of the
    // client's resident memory, and the time to load it, for a probe whose answer is never used.
    // Only Qt's X11 plugin reads the variable; elsewhere the question asked below would load a
    // GL integration that nothing else asks for.
    if (qEnvironmentVariableIsSet(GL_INTEGRATION) || qgetenv("QT_QPA_PLATFORM") != "xcb")
        return;
    qputenv(GL_INTEGRATION, "none");
    opengl_probe_skipped = true;
}

void settle_opengl_probe()
{
    if (!opengl_probe_skipped)
        return;
    // The plugin reads the variable once, the first time anything asks about OpenGL (else at the
    // first window); ask now, before the client starts a thread or a program of its own that could
    // see the variable.
    QOpenGLContext::supportsThreadedOpenGL();
    qunsetenv(GL_INTEGRATION);
    opengl_probe_skipped = false;
}

} // namespace tavrix
