#pragma once
// Reading the rendered text of a page.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/cdp/cdp_connection.h"

namespace tavrix::cdp {

// A page may show any number of frames and any amount of text, and a page read holds the
// controller (and possibly the GUI thread): a read is bounded by both, and a page beyond either
// bound is reported as unreadable rather than read in part. Displayed frames read in one body
// read, frames inside frames included:
inline constexpr std::size_t kMaxReadFrames = 200;
// Characters of text in one body read (as the page counts them, UTF-16 units; frames included).
inline constexpr std::size_t kMaxReadCharacters = platform::kMaxPageTextCharacters;

// The rendered text (innerText) of the body of the page target; empty for an empty body or a
// document without one. Ends by deadline.
bool read_body_text(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                    std::string *text, std::string *error);

// For each session's document (the main frame of a page target): whether it is visible and has
// the focus, asked all at once. A document that does not answer by deadline counts as neither.
struct DocumentFocus {
    bool answered = false;
    bool visible = false;
    bool focused = false;
};
std::vector<DocumentFocus> document_focus(Connection &connection, const std::vector<std::string> &sessions,
                                          const std::vector<std::string> &main_frames, Clock::time_point deadline);

} // namespace tavrix::cdp
