#include "platform/cdp/cdp_targets.h"

#include <algorithm>

#include "platform/cdp/cdp_page_text.h"
#include "platform/cdp/cdp_text.h"
#include "platform/cdp/cdp_timeouts.h"

namespace tavrix::cdp {

namespace {

bool is_user_page(const Json &target)
{
    if (target.value("type", std::string()) != "page")
        return false;
    // DevTools windows are pages too, but never what the user reads.
    return target.value("url", std::string()).rfind("devtools://", 0) != 0;
}

bool is_active_tab(const Json &target)
{
    if (target.value("type", std::string()) != "tab")
        return false;
    auto data = target.find("embedderData");
    if (data == target.end() || !data->is_object())
        return false;
    auto active = data->find("tabActive");
    return active != data->end() && active->is_boolean() && active->get<bool>();
}

// The page inside a tab target: auto-attach on the tab's session makes the browser report it.
bool page_in_tab(Connection &connection, const std::string &tab_id, Clock::time_point deadline,
                 std::string *page_id)
{
    const Expected<std::string> attached = session_for(connection, tab_id, deadline);
    if (!attached)
        return false;
    const std::string &session = *attached;
    if (connection.mark_auto_attach(session)) {
        Json params = {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}};
        Reply reply = connection.call("Target.setAutoAttach", params, session, time_left(deadline));
        if (!reply.ok) {
            connection.forget_session(session);
            return false;
        }
    }
    return connection.wait_for_child(session, "page", deadline, page_id);
}

// Among several pages, the one whose document is visible and focused, else a visible one, else
// the first. Asked in a world of our own, so that a page cannot claim the focus for itself; a
// renderer that does not answer in time counts as neither.
std::string probe_pages(Connection &connection, const std::vector<std::string> &pages)
{
    auto deadline = Clock::now() + kTabProbeTimeout;
    std::vector<std::string> sessions, frames, asked;
    for (const auto &page : pages) {
        const Expected<std::string> session = session_for(connection, page, deadline);
        if (!session)
            continue;
        sessions.push_back(*session);
        frames.push_back(page);  // a page target's main frame has the target's id
        asked.push_back(page);
    }
    const std::vector<DocumentFocus> focus = document_focus(connection, sessions, frames, deadline);
    int best_score = -1;
    std::string best = pages.front();
    for (std::size_t i = 0; i < focus.size(); ++i) {
        if (!focus[i].answered)
            continue;
        int score = focus[i].visible ? (focus[i].focused ? 2 : 1) : 0;
        if (score > best_score) {
            best_score = score;
            best = asked[i];
        }
    }
    return best;
}

} // namespace

std::chrono::milliseconds time_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 1 ? std::chrono::milliseconds(1) : left;
}

Expected<std::vector<Json>> list_targets(Connection &connection)
{
    // An empty filter entry asks for every kind, tabs included; browsers that predate filters
    // reject the parameter and are asked again without it.
    Json params = {{"filter", Json::array({Json::object()})}};
    Reply reply = connection.call("Target.getTargets", params, std::string(), kCommandTimeout);
    if (!reply.ok && reply.answered)
        reply = connection.call("Target.getTargets", Json::object(), std::string(), kCommandTimeout);
    if (!reply.ok)
        return unexpected(reply.error);
    std::vector<Json> targets;
    const Json infos = reply.result.value("targetInfos", Json::array());
    if (infos.is_array())
        for (const auto &info : infos)
            if (info.is_object())
                targets.push_back(info);
    return targets;
}

Expected<std::string> session_for(Connection &connection, const std::string &target_id, Clock::time_point deadline)
{
    std::string known = connection.session_of(target_id);
    if (!known.empty())
        return known;
    Reply reply = connection.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}},
                                  std::string(), time_left(deadline));
    if (!reply.ok)
        return unexpected(reply.error);
    std::string attached = reply.result.value("sessionId", std::string());
    if (attached.empty())
        return unexpected(text::protocol_error("Target.attachToTarget"));
    connection.remember_session(target_id, attached, std::string());
    return attached;
}

Reply call_on_target(Connection &connection, const std::string &target_id, const std::string &method,
                     const Json &params, Clock::time_point deadline)
{
    Reply reply;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Expected<std::string> attached = session_for(connection, target_id, deadline);
        if (!attached) {
            reply.error = attached.error().message;
            return reply;
        }
        const std::string &session = *attached;
        reply = connection.call(method, params, session, time_left(deadline));
        // A session can end between our bookkeeping and the command (the target was replaced).
        if (reply.ok || reply.error.find("Session with given id not found") == std::string::npos)
            return reply;
        connection.forget_session(session);
    }
    return reply;
}

bool renderer_answers(Connection &connection, const std::string &page_target, Clock::time_point deadline)
{
    // Attaching is the browser's business, not the renderer's; a target that cannot be attached
    // is left to the caller's own command to report.
    const Expected<std::string> session = session_for(connection, page_target, deadline);
    if (!session)
        return true;
    Reply reply = connection.call("Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}}, *session,
                                  time_left(deadline));
    if (reply.answered)
        return true;
    // A closed pipe is no verdict on the renderer either: the caller's next command reports it.
    return !connection.alive(nullptr);
}

Expected<std::string> current_page_target(Connection &connection)
{
    const Expected<std::vector<Json>> listed = list_targets(connection);
    if (!listed)
        return unexpected(listed.error());
    const std::vector<Json> &targets = *listed;

    std::vector<std::string> pages;
    for (const auto &target : targets)
        if (is_user_page(target))
            pages.push_back(target.value("targetId", std::string()));
    if (pages.empty())
        return std::string();

    // The browser says which tab is in front in each window; with one window that settles it.
    auto deadline = Clock::now() + kTabAttachTimeout;
    std::vector<std::string> candidates;
    for (const auto &target : targets) {
        if (!is_active_tab(target))
            continue;
        std::string page;
        if (page_in_tab(connection, target.value("targetId", std::string()), deadline, &page) &&
            std::find(pages.begin(), pages.end(), page) != pages.end() &&
            std::find(candidates.begin(), candidates.end(), page) == candidates.end())
            candidates.push_back(page);
    }
    if (candidates.size() == 1)
        return candidates.front();
    // Several windows, or a browser that does not describe its tabs: ask the documents.
    return probe_pages(connection, candidates.empty() ? pages : candidates);
}

Expected<std::string> active_title(Connection &connection)
{
    const Expected<std::vector<Json>> listed = list_targets(connection);
    if (!listed)
        return unexpected(listed.error());
    for (const auto &target : *listed)
        if (is_active_tab(target))
            return target.value("title", std::string());
    for (const auto &target : *listed)
        if (is_user_page(target))
            return target.value("title", std::string());
    return std::string();
}

} // namespace tavrix::cdp
