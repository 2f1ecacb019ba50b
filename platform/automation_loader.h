#pragma once
// Finds and loads the run-time modules: the browser automation, and the readers of a PDF and of a
// picture. Each one missing turns its own feature off.

#include <memory>
#include <string>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/document_text.h"
#include "platform/expected.h"

namespace tavrix::platform {

extern const char *const kPdfTextModule;      // "libtavrix_pdf_text.so"
extern const char *const kPictureTextModule;  // "libtavrix_picture_text.so"

// Places searched in order: the directory of the running executable, then the installed
// module directory.
std::vector<std::string> default_automation_module_paths();
std::vector<std::string> default_module_paths(const std::string &file_name);

// Loads the first module that exists among paths; the error names every place tried and why
// each failed. A loaded module is never null.
Expected<std::shared_ptr<BrowserAutomation>> load_automation_module(const std::vector<std::string> &paths);
Expected<std::shared_ptr<PdfText>> load_pdf_text_module(const std::vector<std::string> &paths);
Expected<std::shared_ptr<PictureText>> load_picture_text_module(const std::vector<std::string> &paths);

} // namespace tavrix::platform
