#pragma once
// Parsing the browser's messages. A page's text arrives as one JSON string of up to many
// megabytes; the general parser takes such a string a character at a time (about 100 MB/s), which
// made reading a large page slower than the browser's own clients. Long string values are
// therefore decoded by a copying loop first and the rest of the message, now small, goes through
// the general parser. Whatever the fast path cannot vouch for (a malformed string, bytes that are
// not UTF-8, a raw control character) sends the whole message through the general parser, so
// the result is always the one the general parser gives, or discarded where it fails.

#include <cstddef>
#include <string>

#include "platform/json.h"

namespace tavrix::cdp {

struct MessageParseLimits {
    std::size_t min_message = 64 * 1024;  // smaller messages go through the general parser whole
    std::size_t min_string = 16 * 1024;   // string values at least this long (raw) are decoded apart
};

// The parsed message, or a discarded value (is_discarded()) when the text is not JSON.
Json parse_message(const char *text, std::size_t size, const MessageParseLimits &limits = {});

// Decodes the body of a JSON string literal starting right after its opening quote. Appends the
// decoded text to *out and returns the position of the closing quote, or nullptr when the literal
// is unterminated or holds anything the general parser would refuse.
const char *decode_json_string(const char *begin, const char *end, std::string *out);

// The length of well-formed UTF-8 text in UTF-16 units, as a page counts its characters. A page's
// text can be megabytes, and every read counts it.
std::size_t utf16_length(const std::string &text);

} // namespace tavrix::cdp
