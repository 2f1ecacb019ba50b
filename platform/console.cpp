#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace tavrix::platform {

std::string escape_controls(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls are two bytes in UTF-8 (0xC2 0x80-0x9F); some terminals act on them too.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else if (c1) {
            const auto next = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0xF];
        } else {
            out += text[i];
        }
    }
    return out;
}

void print_line(const std::string &line)
{
    // Lines carry text of web pages and of the browser: a terminal must not take any of it for
    // a command, nor a line break in it for the end of ours.
    const std::string safe = escape_controls(line);
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(safe.data(), 1, safe.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace tavrix::platform
