#pragma once
// Targets and sessions of one browser: which page the user is looking at, and a session on it.

#include <string>
#include <vector>

#include "platform/cdp/cdp_connection.h"
#include "platform/expected.h"

namespace tavrix::cdp {

// Milliseconds left until deadline, at least one so that a call still fails by time-out.
std::chrono::milliseconds time_left(Clock::time_point deadline);

// Every target the browser knows (tabs included where the browser describes them).
Expected<std::vector<Json>> list_targets(Connection &connection);

// A flat session on the target, reused when one exists; its id.
Expected<std::string> session_for(Connection &connection, const std::string &target_id, Clock::time_point deadline);

// Sends a command to a target over its session; a session the browser no longer knows is
// replaced once.
Reply call_on_target(Connection &connection, const std::string &target_id, const std::string &method,
                     const Json &params, Clock::time_point deadline);

// Whether the page's renderer runs a trivial script before deadline. false only when it stayed
// silent while the browser itself is still there (an endless script, a renderer that froze);
// errors the browser answers with mean the renderer can be reached and are not judged here.
bool renderer_answers(Connection &connection, const std::string &page_target, Clock::time_point deadline);

// The page target of the tab the user is looking at; empty when there is no page.
Expected<std::string> current_page_target(Connection &connection);

// The title of the tab the user is looking at, from the browser alone (no renderer involved).
Expected<std::string> active_title(Connection &connection);

} // namespace tavrix::cdp
