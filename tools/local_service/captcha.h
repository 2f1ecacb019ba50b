#pragma once
// Captcha pictures and answer-text encodings, the two places the service needs Qt.

#include <string>

namespace local_service {

// A 120x40 PNG showing code, Base64 encoded. Safe from any thread (drawing is serialised).
std::string captcha_png_base64(const std::string &code);

// utf8 re-encoded in charset ("GBK", ...); characters the charset lacks become '?'.
std::string encode_text(const std::string &utf8, const char *charset);

// First max_chars characters (code points) of the trimmed text.
std::string trimmed_prefix(const std::string &utf8, int max_chars);

} // namespace local_service
