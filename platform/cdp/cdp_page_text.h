#pragma once
// Reading the rendered text of a page.

#include <string>

#include "platform/cdp/cdp_connection.h"

namespace tavrix::cdp {

// The rendered text (innerText) of the body of the page target; empty for an empty body or a
// document without one. Ends by deadline.
bool read_body_text(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                    std::string *text, std::string *error);

} // namespace tavrix::cdp
