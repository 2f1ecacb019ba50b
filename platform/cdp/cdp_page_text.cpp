#include "platform/cdp/cdp_page_text.h"

#include <algorithm>
#include <cctype>

#include "platform/cdp/cdp_message.h"
#include "platform/cdp/cdp_targets.h"
#include "platform/cdp/cdp_text.h"
#include "platform/cdp/cdp_timeouts.h"

namespace tavrix::cdp {

namespace {

// Evaluated once in a world of the client's own in each document read: pages cannot reach into
// that world, so a page that redefines Array.from, innerText, getComputedStyle or hasFocus for its
// own scripts changes nothing here. Gives the reading function, kept until the document goes.
//   'text'    {parts, frames}: without a displayed frame, parts is [body.innerText] exactly; with
//             frames, parts alternates text (as innerText forms it for the pieces between frames)
//             and the index of the frame that stands there. {tooManyFrames} or {tooLong} beyond
//             the bounds, before any text is formed or sent.
//   'frames'  the displayed frame elements in the same order, for the protocol to name their frames.
//   'focus'   [visible, focused] of the document.
const char kReader[] = R"JS((function (maxFrames, maxCharacters) {
  const shown = (element) => {
    const style = getComputedStyle(element);
    if (style.display === 'none' || style.visibility !== 'visible') return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const breaksAround = (element, style) => {
    if (element.tagName === 'P') return 2;
    const display = style.display;
    if (display.startsWith('inline') || display === 'contents' || display === 'table-cell' ||
        display.startsWith('ruby')) return 0;
    return 1;
  };
  return function (mode) {
    if (mode === 'focus') return [document.visibilityState === 'visible', document.hasFocus()];
    const body = document.body;
    if (!body) return mode === 'frames' ? [] : { parts: [''], frames: 0 };
    const frames = [];
    // window.length counts every frame the document holds: without any, there is none to look for.
    if (window.length > 0) for (const frame of body.querySelectorAll('iframe, frame')) {
      if (!shown(frame)) continue;
      if (frames.length === maxFrames) return mode === 'frames' ? [] : { tooManyFrames: true };
      frames.push(frame);
    }
    if (mode === 'frames') return frames;
    if (frames.length === 0) {
      const text = body.innerText;
      return text.length > maxCharacters ? { tooLong: true } : { parts: [text], frames: 0 };
    }

    const holders = new Set();
    for (const frame of frames)
      for (let node = frame.parentNode; node && node !== body; node = node.parentNode) holders.add(node);
    const index = new Map(frames.map((frame, i) => [frame, i]));
    const items = [];
    let size = 0;
    const add = (item) => {
      if (item.text) size += item.text.length;
      items.push(item);
    };
    const walk = (parent) => {
      const parentStyle = getComputedStyle(parent);
      for (const child of parent.childNodes) {
        if (size > maxCharacters) return;
        if (child.nodeType === Node.TEXT_NODE) {
          if (parentStyle.visibility !== 'visible') continue;
          const pre = parentStyle.whiteSpace.startsWith('pre') || parentStyle.whiteSpace === 'break-spaces';
          add({ text: pre ? child.data : child.data.replace(/[ \t\n\r\f]+/g, ' '), collapsible: !pre });
          continue;
        }
        if (child.nodeType !== Node.ELEMENT_NODE) continue;
        if (index.has(child)) {
          add({ frame: index.get(child) });
          continue;
        }
        const style = getComputedStyle(child);
        if (style.display === 'none') continue;
        const breaks = breaksAround(child, style);
        if (breaks) add({ breaks });
        if (holders.has(child)) walk(child);
        else if (child.tagName === 'BR') add({ text: '\n', collapsible: false });
        else add({ text: child.innerText, collapsible: false });
        if (breaks) add({ breaks });
      }
    };
    walk(body);
    if (size > maxCharacters) return { tooLong: true };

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
  };
}))JS";

// Frames inside frames inside ... : deep enough for any real page, finite for a malicious one.
constexpr int kMaxFrameDepth = 16;

const char kWorldName[] = "tavrix-page-text";
const char kReaderGroup[] = "tavrix-page-reader";
const char kObjectGroup[] = "tavrix-page-frames";
const char kCallReader[] = "function (mode) { return this(mode); }";

bool session_gone(const std::string &error)
{
    return error.find("Session with given id not found") != std::string::npos;
}

Json *member(Json *object, const char *name)
{
    if (!object->is_object())
        return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

bool evaluated(const Reply &reply, std::string *error)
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

// Where a reading function runs: the document of one frame, as one session sees it.
struct Place {
    std::string session;
    std::string frame;
};

// The reading function is called in the frame's own world of ours, made once per document: the
// handle stays valid exactly as long as that world (a new document, a renderer that went away or
// was swapped all make it unknown to the browser, which then answers with an error), so a call
// the browser refuses is made once more with a new world. Calls for several places go out
// together and are answered by their renderers in parallel.
class ReaderCalls {
public:
    explicit ReaderCalls(Connection &connection) : connection_(connection) {}

    // call: the callFunctionOn parameters besides the function and its target. not_here[i] is set
    // when the frame is not in that session's process (a frame of its own target).
    std::vector<Reply> call(const std::vector<Place> &places, const std::string &mode, const Json &call,
                            Clock::time_point deadline, std::vector<bool> *not_here = nullptr)
    {
        std::vector<Reply> replies(places.size());
        if (not_here)
            not_here->assign(places.size(), false);
        std::vector<std::size_t> open(places.size());
        for (std::size_t i = 0; i < places.size(); ++i)
            open[i] = i;
        for (int attempt = 0; attempt < 2 && !open.empty(); ++attempt) {
            std::vector<std::string> readers = ensure(places, open, deadline, &replies, not_here);
            std::vector<std::uint64_t> asks(open.size(), 0);
            for (std::size_t k = 0; k < open.size(); ++k) {
                if (readers[k].empty())
                    continue;
                Json params = call;
                params["functionDeclaration"] = kCallReader;
                params["objectId"] = readers[k];
                params["arguments"] = Json::array({Json{{"value", mode}}});
                asks[k] = connection_.post("Runtime.callFunctionOn", params, places[open[k]].session,
                                           &replies[open[k]].error);
            }
            std::vector<std::size_t> again;
            for (std::size_t k = 0; k < open.size(); ++k) {
                if (asks[k] == 0)
                    continue;
                const std::size_t i = open[k];
                replies[i] = connection_.wait(asks[k], "Runtime.callFunctionOn", deadline);
                if (!replies[i].ok && replies[i].answered) {
                    connection_.drop_reader(places[i].session, places[i].frame);
                    again.push_back(i);
                }
            }
            open = std::move(again);
        }
        return replies;
    }

private:
    // The reading function in each open place, made where missing; empty where that failed
    // (replies[i] then says why).
    std::vector<std::string> ensure(const std::vector<Place> &places, const std::vector<std::size_t> &open,
                                    Clock::time_point deadline, std::vector<Reply> *replies,
                                    std::vector<bool> *not_here)
    {
        std::vector<std::string> readers(open.size());
        std::vector<std::uint64_t> worlds(open.size(), 0);
        for (std::size_t k = 0; k < open.size(); ++k) {
            const Place &place = places[open[k]];
            readers[k] = connection_.cached_reader(place.session, place.frame);
            if (readers[k].empty())
                worlds[k] = connection_.post("Page.createIsolatedWorld",
                                             {{"frameId", place.frame}, {"worldName", kWorldName}}, place.session,
                                             &(*replies)[open[k]].error);
        }
        std::vector<std::uint64_t> made(open.size(), 0);
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (worlds[k] == 0)
                continue;
            const std::size_t i = open[k];
            Reply world = connection_.wait(worlds[k], "Page.createIsolatedWorld", deadline);
            const int context = world.ok ? world.result.value("executionContextId", 0) : 0;
            if (!context) {
                if (world.answered && not_here)
                    (*not_here)[i] = true;
                (*replies)[i] = std::move(world);
                if ((*replies)[i].error.empty())
                    (*replies)[i].error = text::protocol_error("Page.createIsolatedWorld");
                (*replies)[i].ok = false;
                continue;
            }
            const std::string expression = std::string(kReader) + "(" + std::to_string(kMaxReadFrames) + ", " +
                                           std::to_string(kMaxReadCharacters) + ")";
            made[k] = connection_.post("Runtime.evaluate",
                                       {{"expression", expression}, {"contextId", context}, {"objectGroup", kReaderGroup}},
                                       places[i].session, &(*replies)[i].error);
        }
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (made[k] == 0)
                continue;
            const std::size_t i = open[k];
            Reply reply = connection_.wait(made[k], "Runtime.evaluate", deadline);
            std::string error;
            if (!evaluated(reply, &error)) {
                (*replies)[i] = std::move(reply);
                (*replies)[i].ok = false;
                (*replies)[i].error = error;
                continue;
            }
            readers[k] = reply.result.value("result", Json::object()).value("objectId", std::string());
            if (readers[k].empty()) {
                (*replies)[i].error = text::protocol_error("Runtime.evaluate");
                continue;
            }
            connection_.cache_reader(places[i].session, places[i].frame, readers[k]);
        }
        return readers;
    }

    Connection &connection_;
};

class FrameTextReader {
public:
    explicit FrameTextReader(Connection &connection) : connection_(connection), calls_(connection) {}

    // The text of the document of frame in session. not_here: the frame is not in that
    // session's process.
    bool read(const std::string &session, const std::string &frame, int depth, Clock::time_point limit,
              std::string *text, std::string *error, bool *not_here = nullptr)
    {
        std::vector<bool> elsewhere;
        Reply reply = std::move(calls_.call({{session, frame}}, "text", {{"returnByValue", true}}, limit,
                                            &elsewhere)[0]);
        if (not_here)
            *not_here = elsewhere[0];
        if (!evaluated(reply, error))
            return false;
        // The text may be megabytes: taken out of the reply, never copied.
        Json *value = member(&reply.result, "result");
        value = value ? member(value, "value") : nullptr;
        if (!value || !value->is_object()) {
            *error = text::protocol_error("Runtime.callFunctionOn");
            return false;
        }
        if (member(value, "tooManyFrames") || frames_read_ > kMaxReadFrames)
            return beyond_bounds(error);
        if (member(value, "tooLong"))
            return beyond_bounds(error);
        Json *parts = member(value, "parts");
        const Json *frames = member(value, "frames");
        if (!parts || !parts->is_array() || !frames || !frames->is_number_unsigned()) {
            *error = text::protocol_error("Runtime.callFunctionOn");
            return false;
        }
        // The script names each frame once, between pieces of text.
        const std::size_t frame_count = frames->get<std::size_t>();
        if (frame_count > kMaxReadFrames - frames_read_ || parts->size() > 2 * frame_count + 1)
            return beyond_bounds(error);
        frames_read_ += frame_count;
        if (frame_count == 0) {
            Json &first = parts->empty() ? *parts : (*parts)[0];
            *text = first.is_string() ? std::move(first.get_ref<std::string &>()) : std::string();
            return count(*text, error);
        }

        std::vector<std::string> frame_texts(frame_count);
        if (depth < kMaxFrameDepth)
            read_frames(session, frame, depth, limit, &frame_texts);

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
                add(part.get_ref<const std::string &>());
            } else if (part.is_number_unsigned()) {
                auto i = part.get<std::size_t>();
                if (i < frame_count)
                    add(frame_texts[i]);
            }
        }
        if (!count(joined, error))
            return false;
        *text = std::move(joined);
        return true;
    }

    bool beyond_bounds(std::string *error) const
    {
        *error = "页面超出可读取的范围（最多 " + std::to_string(kMaxReadFrames) + " 个框架、" +
                 std::to_string(kMaxReadCharacters) + " 个字符）";
        return false;
    }

private:
    // Keeps the text of the whole read, frames included, within its bound.
    bool count(const std::string &text, std::string *error)
    {
        characters_ += utf16_length(text);
        return characters_ <= kMaxReadCharacters || beyond_bounds(error);
    }

    // Names the frames of the displayed frame elements, then reads each within its share of time.
    // A frame that cannot be read is left empty.
    void read_frames(const std::string &session, const std::string &frame, int depth, Clock::time_point limit,
                     std::vector<std::string> *texts)
    {
        std::vector<std::string> frame_ids = frame_ids_of(session, frame, limit, texts->size());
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
            if (characters_ > kMaxReadCharacters || frames_read_ > kMaxReadFrames)
                break;
        }
    }

    std::vector<std::string> frame_ids_of(const std::string &session, const std::string &frame,
                                          Clock::time_point limit, std::size_t count)
    {
        std::vector<std::string> ids;
        Reply reply = std::move(calls_.call({{session, frame}}, "frames", {{"objectGroup", kObjectGroup}}, limit)[0]);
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
                    if (name.empty() || name.size() > 9 ||
                        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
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
        // A frame in the parent's process is read through the parent's session.
        bool not_here = false;
        if (read(parent_session, frame_id, depth + 1, limit, text, error, &not_here))
            return true;
        if (!not_here)
            return false;

        // A frame of another site: its own target, whose id is the frame's.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Expected<std::string> attached = session_for(connection_, frame_id, limit);
            if (!attached) {
                *error = attached.error().message;
                return false;
            }
            const std::string &session = *attached;
            if (read(session, frame_id, depth + 1, limit, text, error))
                return true;
            if (!session_gone(*error))
                return false;
            connection_.forget_session(session);
        }
        return false;
    }

    Connection &connection_;
    ReaderCalls calls_;
    std::size_t frames_read_ = 0;
    std::size_t characters_ = 0;
};

} // namespace

bool read_body_text(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                    std::string *text, std::string *error)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Expected<std::string> attached = session_for(connection, page_target, deadline);
        if (!attached) {
            *error = attached.error().message;
            return false;
        }
        const std::string &session = *attached;
        // The main frame of a page target has the target's id.
        FrameTextReader reader(connection);
        if (reader.read(session, page_target, 0, deadline, text, error))
            return true;
        // The session ended under us (the tab's page was replaced): once more with a new one.
        if (!session_gone(*error))
            return false;
        connection.forget_session(session);
    }
    return false;
}

std::vector<DocumentFocus> document_focus(Connection &connection, const std::vector<std::string> &sessions,
                                          const std::vector<std::string> &main_frames, Clock::time_point deadline)
{
    std::vector<Place> places;
    for (std::size_t i = 0; i < sessions.size() && i < main_frames.size(); ++i)
        places.push_back({sessions[i], main_frames[i]});
    std::vector<Reply> replies = ReaderCalls(connection).call(places, "focus", {{"returnByValue", true}}, deadline);
    std::vector<DocumentFocus> focus(sessions.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        std::string error;
        if (!evaluated(replies[i], &error))
            continue;
        const Json value = replies[i].result.value("result", Json::object()).value("value", Json::array());
        if (!value.is_array() || value.size() != 2 || !value[0].is_boolean() || !value[1].is_boolean())
            continue;
        focus[i] = {true, value[0].get<bool>(), value[1].get<bool>()};
    }
    return focus;
}

} // namespace tavrix::cdp
