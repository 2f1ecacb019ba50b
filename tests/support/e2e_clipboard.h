#pragma once
// Reads the X clipboard (the CLIPBOARD selection) as another program pasting from it would:
// asks its owner for UTF8_STRING and waits, bounded, for the answer. Opens its own display
// connection for each read.

#include <QString>

#include <optional>

namespace tavrix::test {

// The clipboard's text, or nothing with *error (no owner, no answer within timeout_ms, not text).
std::optional<QString> read_x_clipboard(int timeout_ms, QString *error);

} // namespace tavrix::test
