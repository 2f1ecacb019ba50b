// The picture reader module: Tesseract with the Simplified Chinese and English data.

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/document_text.h"

namespace tavrix::text {

namespace {

const char kLanguages[] = "chi_sim+eng";

// Lines trimmed, empty lines (the engine's paragraph breaks) dropped.
std::string tidy(const std::string &recognised)
{
    std::string out;
    std::size_t start = 0;
    while (start <= recognised.size()) {
        std::size_t end = recognised.find_first_of("\n\f", start);
        if (end == std::string::npos)
            end = recognised.size();
        std::size_t first = start, last = end;
        while (first < last && (recognised[first] == ' ' || recognised[first] == '\t' || recognised[first] == '\r'))
            ++first;
        while (last > first && (recognised[last - 1] == ' ' || recognised[last - 1] == '\t' || recognised[last - 1] == '\r'))
            --last;
        if (last > first) {
            if (!out.empty())
                out.push_back('\n');
            out.append(recognised, first, last - first);
        }
        start = end + 1;
    }
    return out;
}

class TesseractPictureText : public platform::PictureText {
public:
    bool ready(std::string *why) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return initialise(why);
    }

    bool recognise(const std::string &png, std::chrono::milliseconds timeout, std::string *text,
                   std::string *error) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing thrown leaves the module: memory, mostly, for a very large picture.
        try {
            return run(png, timeout, text, error);
        } catch (const std::exception &failure) {
            *error = std::string("文字识别出错: ") + failure.what();
        } catch (...) {
            *error = "文字识别出错";
        }
        return false;
    }

private:
    // Loading the language data takes a few hundred milliseconds: once, at the first use, on the
    // reading thread; the engine is kept for later pictures.
    bool initialise(std::string *why)
    {
        if (api_)
            return true;
        if (failed_) {
            *why = failure_;
            return false;
        }
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        if (api->Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
            failed_ = true;
            failure_ = std::string("缺少文字识别数据（") + kLanguages + "），请安装 tesseract-ocr-chi-sim 和 tesseract-ocr-eng";
            *why = failure_;
            return false;
        }
        // The engine's notes (the resolution it guessed for each picture) are not the user's business.
        api->SetVariable("debug_file", "/dev/null");
        // Chinese has no spaces between words: without this the engine puts one between characters.
        api->SetVariable("preserve_interword_spaces", "1");
        api->SetPageSegMode(tesseract::PSM_AUTO);
        api_ = std::move(api);
        return true;
    }

    bool run(const std::string &png, std::chrono::milliseconds timeout, std::string *text, std::string *error)
    {
        if (!initialise(error))
            return false;
        if (png.size() > static_cast<std::size_t>(INT_MAX)) {
            *error = "图片过大";
            return false;
        }
        PIX *pix = pixReadMem(reinterpret_cast<const l_uint8 *>(png.data()), png.size());
        if (!pix) {
            *error = "无法解码页面图片";
            return false;
        }
        api_->SetImage(pix);
        tesseract::ETEXT_DESC monitor;
        const auto ms = timeout.count();
        monitor.set_deadline_msecs(static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms < 1 ? 1 : ms));
        const int failed = api_->Recognize(&monitor);
        bool ok = false;
        if (monitor.deadline_exceeded()) {
            *error = "文字识别超时（" + std::to_string(ms) + " 毫秒）";
        } else if (failed != 0) {
            *error = "文字识别失败";
        } else {
            std::unique_ptr<char[]> recognised(api_->GetUTF8Text());
            *text = recognised ? tidy(recognised.get()) : std::string();
            ok = true;
        }
        api_->Clear();
        pixDestroy(&pix);
        return ok;
    }

    std::mutex mutex_;
    std::unique_ptr<tesseract::TessBaseAPI> api_;
    bool failed_ = false;
    std::string failure_;
};

} // namespace

} // namespace tavrix::text

extern "C" __attribute__((visibility("default"))) tavrix::platform::PictureText *tavrix_picture_text_create()
{
    return new tavrix::text::TesseractPictureText;
}
