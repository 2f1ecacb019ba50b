#pragma once
// Finds and loads the browser-automation module at run time.

#include <memory>
#include <string>
#include <vector>

#include "platform/browser_automation.h"

namespace tavrix::platform {

// Places searched in order: the directory of the running executable, then the installed
// module directory.
std::vector<std::string> default_automation_module_paths();

// Loads the first module that exists among paths. Null with *error set when none loads.
std::shared_ptr<BrowserAutomation> load_automation_module(const std::vector<std::string> &paths,
                                                          std::string *error);

} // namespace tavrix::platform
