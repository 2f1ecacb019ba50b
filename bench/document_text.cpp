// Times the PDF and picture readers on files, loaded as the client loads them (the modules beside
// the executable), one JSON line on stdout:
//
//   tavrix-bench-readers --pdf FILE --runs N       {"ok":true,"characters":C,"pages_ms":[...]}
//   tavrix-bench-readers --picture FILE --runs N   {"ok":true,"characters":C,"first_ms":F,"picture_ms":[...]}
//
// The picture reader keeps its engine between pictures as the client does: first_ms is the first
// recognition with the language data loading, picture_ms the later ones. --text prints the text read.

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/automation_loader.h"
#include "platform/json.h"

using tavrix::cdp::Json;
using Clock = std::chrono::steady_clock;
using namespace tavrix::platform;

namespace {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int fail(const std::string &why)
{
    std::cout << Json{{"ok", false}, {"error", why}}.dump() << std::endl;
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string pdf_file, picture_file;
    int runs = 9;
    bool show_text = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pdf" && i + 1 < argc)
            pdf_file = argv[++i];
        else if (arg == "--picture" && i + 1 < argc)
            picture_file = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::stoi(argv[++i]);
        else if (arg == "--text")
            show_text = true;
        else
            return fail("unknown argument " + arg);
    }
    const std::string &file = pdf_file.empty() ? picture_file : pdf_file;
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in)
        return fail("cannot read " + file);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<double> times;
    std::string text, error;
    Json result = {{"ok", true}};
    if (!pdf_file.empty()) {
        auto reader = load_pdf_text_module(default_module_paths(kPdfTextModule));
        if (!reader)
            return fail(reader.error().message);
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            if (!(*reader)->text(bytes, kMaxPageTextCharacters, std::chrono::seconds(60), &text, &error))
                return fail(error);
            times.push_back(ms_since(start));
        }
        result["pages_ms"] = times;
    } else {
        auto reader = load_picture_text_module(default_module_paths(kPictureTextModule));
        if (!reader)
            return fail(reader.error().message);
        const auto first = Clock::now();
        if (!(*reader)->ready(&error) ||
            !(*reader)->recognise(bytes, std::chrono::seconds(60), &text, &error))
            return fail(error);
        result["first_ms"] = ms_since(first);
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            if (!(*reader)->recognise(bytes, std::chrono::seconds(60), &text, &error))
                return fail(error);
            times.push_back(ms_since(start));
        }
        result["picture_ms"] = times;
    }
    result["characters"] = text.size();
    if (show_text)
        result["text"] = text;
    std::cout << result.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    return 0;
}
