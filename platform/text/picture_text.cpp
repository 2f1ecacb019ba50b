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

// Tesseract separates every recognised Chinese character by a space, as if each were a word; the
// page had none. A space stays only where a side is not CJK (between English words, say).
bool cjk(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::u32string decode(const std::string &utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const int length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
        for (int k = 1; k < length && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

void append_utf8(char32_t c, std::string *out)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Spaces between CJK characters dropped, lines trimmed, empty lines dropped.
std::string tidy(const std::string &recognised)
{
    const std::u32string text = decode(recognised);
    std::string out;
    std::u32string line;
    auto finish_line = [&] {
        std::size_t begin = 0, end = line.size();
        while (begin < end && (line[begin] == U' ' || line[begin] == U'\t'))
            ++begin;
        while (end > begin && (line[end - 1] == U' ' || line[end - 1] == U'\t'))
            --end;
        if (begin == end)
            return;
        if (!out.empty())
            out.push_back('\n');
        for (std::size_t i = begin; i < end; ++i) {
            if (line[i] == U' ') {
                std::size_t next = i;
                while (next < end && line[next] == U' ')
                    ++next;
                if (i > begin && next < end && cjk(line[i - 1]) && cjk(line[next])) {
                    i = next - 1;
                    continue;
                }
            }
            append_utf8(line[i], &out);
        }
    };
    for (char32_t c : text) {
        if (c == U'\n' || c == U'\f') {
            finish_line();
            line.clear();
        } else if (c != U'\r') {
            line.push_back(c);
        }
    }
    finish_line();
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
        // Chinese has no spaces between words; the engine would otherwise guess some.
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
