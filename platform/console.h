#pragma once
// Diagnostics: one line on standard output per call, flushed at once, whole lines even when
// several threads print together.

#include <string>

namespace tavrix::platform {

void print_line(const std::string &line);

} // namespace tavrix::platform
