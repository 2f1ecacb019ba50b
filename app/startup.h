#pragma once
// What happens before the main window exists: the automation probe and the display platform.

#include <QByteArray>
#include <memory>

#include "platform/browser_automation.h"
#include "platform/document_text.h"

namespace tavrix {

// Set once by run_startup_probe(), before the application object exists.
extern bool AUTOMATION_AVAILABLE;

// Loads the browser-automation module; on failure prints the warning and leaves
// AUTOMATION_AVAILABLE false.
void run_startup_probe();
// The module loaded by the probe, or null.
std::shared_ptr<platform::BrowserAutomation> automation_module();
// The readers of a PDF in the tab and of a picture of the view the probe loaded, or null (the
// probe said why on the console).
std::shared_ptr<platform::PdfText> pdf_text_module();
std::shared_ptr<platform::PictureText> picture_text_module();

// Once the main window is gone and every thread it started has been joined: lets the browser
// connection go and returns status, for main to return.
int finish_process(int status);

// "wayland" when WAYLAND_DISPLAY is present in the environment (even empty), else "xcb".
QByteArray display_platform_for_environment();
// Writes QT_QPA_PLATFORM from display_platform_for_environment(), replacing any user value.
void apply_display_platform();

// Before the application object, after apply_display_platform(): on X11, keeps Qt's plugin from
// loading the system's OpenGL driver to probe GLX (the windows never draw with OpenGL), unless the
// user set QT_XCB_GL_INTEGRATION.
void skip_opengl_probe();
// Right after the application object: settles the plugin on no GL integration and gives the
// environment back as it was, so that programs started from the client (a browser that needs
// OpenGL, say) inherit the user's.
void settle_opengl_probe();

} // namespace tavrix
