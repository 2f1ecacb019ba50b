#pragma once
// Diagnostics: one line on standard output per call, flushed at once, whole lines even when
// several threads print together.

#include <string>

namespace tavrix::platform {

// Control characters (C0, DEL, C1) written as \xNN / \u00NN escapes; the rest unchanged.
std::string escape_controls(const std::string &text);

// The line with its control characters escaped.
void print_line(const std::string &line);

} // namespace tavrix::platform
