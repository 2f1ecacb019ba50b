// Times the answer flow's four service exchanges through ApiClient, in the order the client makes
// them after Shift+Q: user info (the balance test), get-answer, the answer download, user info
// (the balance refresh). Each run happens on a new thread, so it starts with a new curl handle and
// a new TLS connection, as the client's first request after a pause does (the service drops idle
// connections after a second). For comparison each run also times one user-info request alone on
// a new thread.
//
//   tavrix-bench-api --base URL --ca FILE --token-file FILE [--runs N] [--gap-ms G]
//
// Prints one JSON line: {"ok":true,"flow_ms":[...],"single_ms":[...]}, or {"ok":false,"error":...}.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "service/api_client.h"

using tavrix::Json;
using Clock = std::chrono::steady_clock;

namespace {

// A question page's text as the client would send it: a few hundred characters.
std::string question_text()
{
    std::string text = "第7题（单选）：水的化学式是什么？\nA. H2O  B. CO2  C. O2  D. NaCl\n";
    while (text.size() < 1200)
        text += "请根据题干选择正确答案，并说明理由。Choose the correct answer and explain why.\n";
    return text;
}

double since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The four exchanges; false with *error at the first that fails.
bool flow(tavrix::ApiClient &client, const std::string &content, std::string *error)
{
    const tavrix::ApiResult info = client.get_user_info();
    if (!info.success) {
        *error = "user-info: " + info.data.dump();
        return false;
    }
    const tavrix::ApiResult answer = client.get_answer(content, true);
    if (!answer.success) {
        *error = "get-answer: " + answer.data.dump();
        return false;
    }
    const Json link = answer.data.contains("data") ? answer.data.at("data") : answer.data.value("download_url", Json());
    const tavrix::ApiResult download = client.download_answer_text(link);
    if (!download.success) {
        *error = "download: " + download.data.dump();
        return false;
    }
    const tavrix::ApiResult after = client.get_user_info();
    if (!after.success) {
        *error = "user-info after: " + after.data.dump();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    tavrix::ApiClientOptions options;
    int runs = 15;
    int gap_ms = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--base")
            options.base_url = value;
        else if (arg == "--ca")
            options.ca_file = value;
        else if (arg == "--token-file")
            options.token_path = value;
        else if (arg == "--runs")
            runs = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--gap-ms")
            gap_ms = std::max(0, std::atoi(value.c_str()));
    }
    tavrix::ApiClient client(options);
    if (client.token().empty()) {
        std::cout << Json{{"ok", false}, {"error", "no token in " + options.token_path}}.dump() << std::endl;
        return 1;
    }
    const std::string content = question_text();
    Json flows = Json::array(), singles = Json::array();
    std::string error;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        double flow_ms = 0, single_ms = 0;
        std::thread([&] {
            const auto t0 = Clock::now();
            ok = flow(client, content, &error);
            flow_ms = since(t0);
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        std::thread([&] {
            const auto t0 = Clock::now();
            const tavrix::ApiResult info = client.get_user_info();
            single_ms = since(t0);
            if (!info.success) {
                ok = false;
                error = "user-info alone: " + info.data.dump();
            }
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        flows.push_back(flow_ms);
        singles.push_back(single_ms);
    }
    if (!ok) {
        std::cout << Json{{"ok", false}, {"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace)
                  << std::endl;
        return 1;
    }
    std::cout << Json{{"ok", true}, {"flow_ms", flows}, {"single_ms", singles}}.dump() << std::endl;
    return 0;
}
