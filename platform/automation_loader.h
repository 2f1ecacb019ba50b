#pragma once
// Finds and loads the browser-automation module at run time.

#include <memory>
#include <string>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/expected.h"

namespace tavrix::platform {

// Places searched in order: the directory of the running executable, then the installed
// module directory.
std::vector<std::string> default_automation_module_paths();

// Loads the first module that exists among paths; the error names every place tried and why
// each failed. A loaded module is never null.
Expected<std::shared_ptr<BrowserAutomation>> load_automation_module(const std::vector<std::string> &paths);

} // namespace tavrix::platform
