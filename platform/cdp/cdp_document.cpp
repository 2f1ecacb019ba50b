/*
 * Asks the browser over the DevTools connection for a page's main document and for a screenshot,
 * and decodes the base64 that replies carry. The document functions start from main_frame, whose
 * frame id and URL let the browser load the document again as a stream. document_bytes reads that
 * stream chunk by chunk, then closes it on the session that opened it. The functions that talk to
 * the browser share one absolute deadline per request, fill the result on success and set error
 * otherwise.
 */
#include "platform/cdp/cdp_document.h"

#include <array>

#include "platform/cdp/cdp_targets.h"
#include "platform/cdp/cdp_text.h"

namespace tavrix::cdp {

namespace {

// Each read of the loaded document: its base64 stays far below the largest message we take.
constexpr std::size_t kReadChunk = 4u << 20;

struct MainFrame {
    std::string id;
    std::string url;
    std::string mime_type;
};

bool main_frame(Connection &connection, const std::string &page_target, Clock::time_point deadline, MainFrame *frame,
                std::string *error)
{
    Reply reply = call_on_target(connection, page_target, "Page.getFrameTree", Json::object(), deadline);
    if (!reply.ok) {
        *error = reply.error;
        return false;
    }
    // Missing members fall back to empty objects, so a reply without frameTree or frame passes the
    // type check and is caught by the empty id below.
    const Json described = reply.result.value("frameTree", Json::object()).value("frame", Json::object());
    if (!described.is_object()) {
        *error = text::protocol_error("Page.getFrameTree");
        return false;
    }
    frame->id = described.value("id", std::string());
    frame->url = described.value("url", std::string());
    frame->mime_type = described.value("mimeType", std::string());
    if (frame->id.empty()) {
        *error = text::protocol_error("Page.getFrameTree");
        return false;
    }
    return true;
}

std::string megabytes(std::size_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace

bool document_mime_type(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                        std::string *mime_type, std::string *error)
{
    MainFrame frame;
    if (!main_frame(connection, page_target, deadline, &frame, error))
        return false;
    *mime_type = frame.mime_type;
    return true;
}

bool document_bytes(Connection &connection, const std::string &page_target, std::size_t max_bytes,
                    Clock::time_point deadline, std::string *bytes, std::string *error)
{
    MainFrame frame;
    if (!main_frame(connection, page_target, deadline, &frame, error))
        return false;
    const Expected<std::string> attached = session_for(connection, page_target, deadline);
    if (!attached) {
        *error = attached.error().message;
        return false;
    }
    const std::string &session = *attached;
    const Json options = {{"disableCache", false}, {"includeCredentials", true}};
    Reply loaded = connection.call("Network.loadNetworkResource",
                                   {{"frameId", frame.id}, {"url", frame.url}, {"options", options}}, session,
                                   time_left(deadline));
    if (!loaded.ok) {
        *error = loaded.error;
        return false;
    }
    const Json resource = loaded.result.value("resource", Json::object());
    const std::string stream = resource.is_object() ? resource.value("stream", std::string()) : std::string();
    if (!resource.is_object() || !resource.value("success", false) || stream.empty()) {
        const int status = resource.is_object() ? resource.value("httpStatusCode", 0) : 0;
        const std::string net = resource.is_object() ? resource.value("netErrorName", std::string()) : std::string();
        *error = "浏览器未能重新载入文档" + (status ? "（HTTP " + std::to_string(status) + "）" : std::string()) +
                 (net.empty() ? std::string() : "（" + net + "）");
        // A failed load may still name a stream; it is closed here because the close after the
        // read loop is not reached.
        std::string ignored;
        if (!stream.empty())
            connection.post("IO.close", {{"handle", stream}}, session, &ignored, false);
        return false;
    }

    std::string data;
    bool ok = false;
    for (;;) {
        Reply chunk = connection.call("IO.read", {{"handle", stream}, {"size", kReadChunk}}, session,
                                      time_left(deadline));
        if (!chunk.ok) {
            *error = chunk.error;
            break;
        }
        const std::string &piece = chunk.result.value("data", std::string());
        if (chunk.result.value("base64Encoded", false)) {
            // decode_base64 appends, so the chunks join up in data. No bits carry over between
            // calls: a chunk has to be complete base64 in itself.
            if (!decode_base64(piece, &data)) {
                *error = text::protocol_error("IO.read");
                break;
            }
        } else {
            data += piece;
        }
        // Tested before eof, so a last chunk that crosses the limit still fails, while exactly
        // max_bytes passes. data overshoots by no more than the chunk just added.
        if (data.size() > max_bytes) {
            *error = "文档超过 " + megabytes(max_bytes);
            break;
        }
        if (chunk.result.value("eof", false)) {
            ok = true;
            break;
        }
        // Comes after the eof test: a document that is complete when the time runs out is still
        // delivered.
        if (Clock::now() >= deadline) {
            *error = text::timeout("IO.read");
            break;
        }
    }
    // Every way out of the loop leads here. The outcome is settled by now, so what post reports is
    // dropped.
    std::string ignored;
    connection.post("IO.close", {{"handle", stream}}, session, &ignored, false);
    if (ok)
        *bytes = std::move(data);
    return ok;
}

bool capture_view(Connection &connection, const std::string &page_target, Clock::time_point deadline,
                  std::string *png, std::string *error)
{
    Reply reply = call_on_target(connection, page_target, "Page.captureScreenshot",
                                 {{"format", "png"}, {"fromSurface", true}}, deadline);
    if (!reply.ok) {
        *error = reply.error;
        return false;
    }
    std::string decoded;
    // A missing data member becomes an empty string, which decodes without complaint; the empty
    // test turns that into an error.
    if (!decode_base64(reply.result.value("data", std::string()), &decoded) || decoded.empty()) {
        *error = text::protocol_error("Page.captureScreenshot");
        return false;
    }
    *png = std::move(decoded);
    return true;
}

// Gathers six bits per character and emits a byte whenever eight are there. Bytes are appended to
// out, and on false those decoded before the bad character stay in it.
bool decode_base64(const std::string &text, std::string *out)
{
    // Built once, on the first call. -1 marks characters outside the alphabet, '=' among them, so
    // padding in the middle of the text is refused.
    static const std::array<signed char, 256> values = [] {
        std::array<signed char, 256> table{};
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    std::size_t length = text.size();
    // Drops at most two trailing '='. "TWE=" leaves three characters, 18 bits: the two bytes "Ma"
    // and two spare bits that are ignored.
    while (length > 0 && text[length - 1] == '=' && text.size() - length < 2)
        --length;
    if (length % 4 == 1)
        return false;
    // A tail of two or three characters adds one or two bytes: length 7 gives 7 / 4 * 3 + 2 = 5,
    // just what it decodes to.
    out->reserve(out->size() + length / 4 * 3 + 2);
    unsigned int buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int value = values[static_cast<unsigned char>(text[i])];
        if (value < 0)
            return false;
        buffer = (buffer << 6) | static_cast<unsigned int>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return true;
}

} // namespace tavrix::cdp
