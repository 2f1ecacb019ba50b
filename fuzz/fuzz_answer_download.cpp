// The answer's links and their download: the get-answer response names the link (data, else
// download_url), the download answers with its own status, Content-Type and bytes, decoded
// through the charset it names.
//
// Input:
//   line 1: download status "<status>[ reason]" (0: transport failure, the body is its error)
//   line 2: download Content-Type, e.g. "text/plain; charset=gbk"
//   line 3: the get-answer response (JSON, status 200)
//   rest:   the download's body

#include <memory>

#include "fuzz_support.h"

using namespace tavrix;
using namespace tavrix::fuzz;

namespace {

TokenDir &token_dir()
{
    static TokenDir dir;
    static const bool written = (dir.write_token("fuzz-token"), true);
    (void)written;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Split input = split_lines(data, size, 3);
    auto http = std::make_shared<ScriptedHttp>();
    parse_status(input.lines[0], &http->get.status, &http->get.reason);
    http->get.content_type = input.lines[1];
    http->get.body = input.rest;
    http->post.status = 200;
    http->post.content_type = "application/json";
    http->post.body = input.lines[2];

    ApiClientOptions options;
    options.base_url = FUZZ_BASE;
    options.token_path = token_dir().token_path();
    ApiClient client(options, http);

    const ApiResult answer = client.get_answer("题目", true);
    expect_object(answer, "get_answer");
    if (!answer.success)
        return 0;
    // Both members are tried as links whatever they hold: a value the link rule lets through must
    // fail cleanly, not crash.
    for (const char *member : {"data", "download_url"}) {
        auto link = answer.data.find(member);
        if (link != answer.data.end())
            check_download(client, *http, *link);
    }
    // A link given directly, so that the line-3 JSON need not be well formed for the body to be
    // decoded.
    check_download(client, *http, Json("/answers/1.txt"));
    return 0;
}
