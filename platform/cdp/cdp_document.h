#pragma once
// What a tab shows besides its text: the document's type and bytes, and a picture of the view.

#include <cstddef>
#include <string>

#include "platform/cdp/cdp_connection.h"

namespace tavrix::cdp {

// The MIME type the browser gave the main frame's document.
bool document_mime_type(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                        std::string *mime_type, std::string *error);

// The main frame's document loaded once more by the browser on the page's behalf (its cookies
// apply), read in chunks and given up on as soon as it passes max_bytes.
bool document_bytes(Connection &connection, const std::string &page_target, std::size_t max_bytes,
                    Clock::time_point deadline, std::string *bytes, std::string *error);

// A PNG of the page's visible part.
bool capture_view(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                  std::string *png, std::string *error);

// Standard base64 (with or without padding, no line breaks); false on anything else.
bool decode_base64(const std::string &text, std::string *out);

} // namespace tavrix::cdp
