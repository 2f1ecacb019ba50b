#include "platform/cdp/cdp_page_text.h"

#include <algorithm>
#include <cctype>

#include "platform/cdp/cdp_targets.h"
#include "platform/cdp/cdp_timeouts.h"

namespace tavrix::cdp {

namespace {

// Runs in the document being read. mode 'text' gives {parts, frames}: without a displayed frame,
// parts is [body.innerText] exactly; with frames, parts alternates text (as innerText forms it
// for the pieces between frames) and the index of the frame that stands there. mode 'frames'
// gives the displayed frame elements in the same order, for the protocol to name their frames.
const char kWalker[] = R"JS((function (mode) {
  const body = document.body;
  if (!body) return mode === 'frames' ? [] : { parts: [''], frames: 0 };
  const shown = (element) => {
    const style = getComputedStyle(element);
    if (style.display === 'none' || style.visibility !== 'visible') return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const frames = Array.from(body.querySelectorAll('iframe, frame')).filter(shown);
  if (mode === 'frames') return frames;
  if (frames.length === 0) return { parts: [body.innerText], frames: 0 };

  const holders = new Set();
  for (const frame of frames)
    for (let node = frame.parentNode; node && node !== body; node = node.parentNode) holders.add(node);
  const index = new Map(frames.map((frame, i) => [frame, i]));
  const breaksAround = (element, style) => {
    if (element.tagName === 'P') return 2;
    const display = style.display;
    if (display.startsWith('inline') || display === 'contents' || display === 'table-cell' ||
        display.startsWith('ruby')) return 0;
    return 1;
  };
  const items = [];
  const walk = (parent) => {
    const parentStyle = getComputedStyle(parent);
    for (const child of parent.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        if (parentStyle.visibility !== 'visible') continue;
        const pre = parentStyle.whiteSpace.startsWith('pre') || parentStyle.whiteSpace === 'break-spaces';
        items.push({ text: pre ? child.data : child.data.replace(/[ \t\n\r\f]+/g, ' '), collapsible: !pre });
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      if (index.has(child)) {
        items.push({ frame: index.get(child) });
        continue;
      }
      const style = getComputedStyle(child);
      if (style.display === 'none') continue;
      const breaks = breaksAround(child, style);
      if (breaks) items.push({ breaks });
      if (holders.has(child)) walk(child);
      else if (child.tagName === 'BR') items.push({ text: '\n', collapsible: false });
      else items.push({ text: child.innerText, collapsible: false });
      if (breaks) items.push({ breaks });
    }
  };
  walk(body);

  // As innerText joins blocks: a run of required line breaks becomes the largest of them, none at
  // either end of a piece; collapsed white space disappears next to a line break.
  const parts = [];
  let text = '';
  let pending = 0;
  const finish = () => parts.push(text.replace(/^[ \n]+|[ \n]+$/g, ''));
  for (const item of items) {
    if ('frame' in item) {
      finish();
      parts.push(item.frame);
      text = '';
      pending = 0;
    } else if ('breaks' in item) {
      pending = Math.max(pending, item.breaks);
    } else {
      let piece = item.text;
      if (item.collapsible) {
        if (pending || text === '' || text.endsWith(' ') || text.endsWith('\n')) piece = piece.replace(/^ /, '');
        if (piece === '') continue;
      }
      if (piece === '') continue;
      if (pending && text !== '') text = text.replace(/ +$/, '') + '\n'.repeat(pending);
      pending = 0;
      text += piece;
    }
  }
  finish();
  return { parts, frames: frames.length };
}))JS";

// Frames inside frames inside ... : deep enough for any real page, finite for a malicious one.
constexpr int kMaxFrameDepth = 16;

const char kWorldName[] = "tavrix-page-text";
const char kObjectGroup[] = "tavrix-page-frames";

bool session_gone(const std::string &error)
{
    return error.find("Session with given id not found") != std::string::npos;
}

class FrameTextReader {
public:
    explicit FrameTextReader(Connection &connection) : connection_(connection) {}

    // The text of the document in session (context 0: its main frame's own context).
    bool read(const std::string &session, int context, int depth, Clock::time_point limit,
              std::string *text, std::string *error)
    {
        Json params = {{"expression", std::string(kWalker) + "('text')"}, {"returnByValue", true}};
        if (context)
            params["contextId"] = context;
        Reply reply = connection_.call("Runtime.evaluate", params, session, time_left(limit));
        if (!evaluated(reply, error))
            return false;
        // The text may be megabytes: taken out of the reply, never copied.
        Json *value = member(&reply.result, "result");
        value = value ? member(value, "value") : nullptr;
        Json *parts = value ? member(value, "parts") : nullptr;
        const Json *frames = value ? member(value, "frames") : nullptr;
        const int frame_count = frames && frames->is_number_integer() ? frames->get<int>() : 0;
        if (!parts || !parts->is_array() || parts->empty()) {
            text->clear();
            return true;
        }
        if (frame_count == 0) {
            Json &first = (*parts)[0];
            *text = first.is_string() ? std::move(first.get_ref<std::string &>()) : std::string();
            return true;
        }

        std::vector<std::string> frame_texts(static_cast<std::size_t>(frame_count));
        if (depth < kMaxFrameDepth)
            read_frames(session, context, depth, limit, &frame_texts);

        std::string joined;
        auto add = [&joined](const std::string &piece) {
            if (piece.empty())
                return;
            if (!joined.empty())
                joined.push_back('\n');
            joined += piece;
        };
        for (const auto &part : *parts) {
            if (part.is_string()) {
                add(part.get<std::string>());
            } else if (part.is_number_integer()) {
                auto i = part.get<long long>();
                if (i >= 0 && i < frame_count)
                    add(frame_texts[static_cast<std::size_t>(i)]);
            }
        }
        *text = std::move(joined);
        return true;
    }

private:
    static Json *member(Json *object, const char *name)
    {
        if (!object->is_object())
            return nullptr;
        auto it = object->find(name);
        return it == object->end() ? nullptr : &*it;
    }

    static bool evaluated(const Reply &reply, std::string *error)
    {
        if (!reply.ok) {
            *error = reply.error;
            return false;
        }
        const Json details = reply.result.value("exceptionDetails", Json());
        if (details.is_object()) {
            const Json exception = details.value("exception", Json::object());
            *error = "读取页面文本时脚本出错: " + exception.value("description", details.value("text", std::string()));
            return false;
        }
        return true;
    }

    // Names the frames of the displayed frame elements, then reads each within its share of time.
    // A frame that cannot be read is left empty.
    void read_frames(const std::string &session, int context, int depth, Clock::time_point limit,
                     std::vector<std::string> *texts)
    {
        std::vector<std::string> frame_ids = frame_ids_of(session, context, limit, texts->size());
        if (connection_.mark_auto_attach(session)) {
            // Frames of other sites live in other processes; the browser attaches them as they come.
            Json params = {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}};
            std::string ignored;
            connection_.post("Target.setAutoAttach", params, session, &ignored, false);
        }
        for (std::size_t i = 0; i < frame_ids.size() && i < texts->size(); ++i) {
            if (frame_ids[i].empty() || Clock::now() >= limit)
                continue;
            auto frame_limit = std::min(limit, Clock::now() + kFrameReadBudget);
            std::string text, error;
            if (read_frame(session, frame_ids[i], depth, frame_limit, &text, &error))
                (*texts)[i] = std::move(text);
        }
    }

    std::vector<std::string> frame_ids_of(const std::string &session, int context, Clock::time_point limit,
                                          std::size_t count)
    {
        std::vector<std::string> ids;
        Json params = {{"expression", std::string(kWalker) + "('frames')"}, {"objectGroup", kObjectGroup}};
        if (context)
            params["contextId"] = context;
        Reply reply = connection_.call("Runtime.evaluate", params, session, time_left(limit));
        std::string error;
        if (!evaluated(reply, &error))
            return ids;
        const std::string array_id = reply.result.value("result", Json::object()).value("objectId", std::string());
        if (!array_id.empty()) {
            Reply properties = connection_.call("Runtime.getProperties",
                                                {{"objectId", array_id}, {"ownProperties", true}}, session,
                                                time_left(limit));
            std::vector<std::string> elements(count);
            if (properties.ok) {
                for (const auto &property : properties.result.value("result", Json::array())) {
                    const std::string name = property.value("name", std::string());
                    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
                        continue;
                    std::size_t i = std::stoul(name);
                    if (i < count)
                        elements[i] = property.value("value", Json::object()).value("objectId", std::string());
                }
            }
            // Asked all at once: the answers come from the same renderer in one go.
            std::vector<std::uint64_t> asks(count, 0);
            for (std::size_t i = 0; i < count; ++i)
                if (!elements[i].empty())
                    asks[i] = connection_.post("DOM.describeNode", {{"objectId", elements[i]}}, session, &error);
            ids.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (asks[i] == 0)
                    continue;
                Reply described = connection_.wait(asks[i], "DOM.describeNode", limit);
                if (described.ok)
                    ids[i] = described.result.value("node", Json::object()).value("frameId", std::string());
            }
        }
        connection_.post("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}}, session, &error, false);
        return ids;
    }

    bool read_frame(const std::string &parent_session, const std::string &frame_id, int depth,
                    Clock::time_point limit, std::string *text, std::string *error)
    {
        // A frame in the parent's process: read it in a world of our own, apart from the page's
        // scripts. The context is reused until the frame's document changes.
        for (int attempt = 0; attempt < 2; ++attempt) {
            int context = connection_.cached_context(parent_session, frame_id);
            if (!context) {
                Reply world = connection_.call("Page.createIsolatedWorld",
                                               {{"frameId", frame_id}, {"worldName", kWorldName}},
                                               parent_session, time_left(limit));
                if (!world.ok) {
                    if (world.answered)
                        break;  // not in this process: a frame of its own target
                    *error = world.error;
                    return false;
                }
                context = world.result.value("executionContextId", 0);
                if (!context)
                    break;
                connection_.cache_context(parent_session, frame_id, context);
            }
            if (read(parent_session, context, depth + 1, limit, text, error))
                return true;
            connection_.drop_context(parent_session, frame_id);
            if (error->find("context") == std::string::npos)
                return false;
        }

        // A frame of another site: its own target, whose id is the frame's.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string session;
            if (!session_for(connection_, frame_id, limit, &session, error))
                return false;
            if (read(session, 0, depth + 1, limit, text, error))
                return true;
            if (!session_gone(*error))
                return false;
            connection_.forget_session(session);
        }
        return false;
    }

    Connection &connection_;
};

} // namespace

bool read_body_text(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                    std::string *text, std::string *error)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string session;
        if (!session_for(connection, page_target, deadline, &session, error))
            return false;
        FrameTextReader reader(connection);
        if (reader.read(session, 0, 0, deadline, text, error))
            return true;
        // The session ended under us (the tab's page was replaced): once more with a new one.
        if (!session_gone(*error))
            return false;
        connection.forget_session(session);
    }
    return false;
}

} // namespace tavrix::cdp
