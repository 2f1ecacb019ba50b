#include "platform/cdp/cdp_page_text.h"

#include "platform/cdp/cdp_targets.h"

namespace tavrix::cdp {

namespace {

const char kBodyText[] = "(() => { const body = document.body; return body ? body.innerText : ''; })()";

} // namespace

bool read_body_text(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                    std::string *text, std::string *error)
{
    Json params = {{"expression", kBodyText}, {"returnByValue", true}};
    Reply reply = call_on_target(connection, page_target, "Runtime.evaluate", params, deadline);
    if (!reply.ok) {
        *error = reply.error;
        return false;
    }
    const Json details = reply.result.value("exceptionDetails", Json());
    if (details.is_object()) {
        *error = "读取页面文本时脚本出错: " +
                 details.value("exception", Json::object()).value("description", details.value("text", std::string()));
        return false;
    }
    const Json value = reply.result.value("result", Json::object()).value("value", Json());
    *text = value.is_string() ? value.get<std::string>() : std::string();
    return true;
}

} // namespace tavrix::cdp
