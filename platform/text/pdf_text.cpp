// The PDF reader module: Poppler's C++ binding, nothing of Qt.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <chrono>
#include <climits>
#include <exception>
#include <memory>

#include "platform/document_text.h"

namespace tavrix::text {

namespace {

using Clock = std::chrono::steady_clock;

// UTF-16 units of well-formed UTF-8: one per character, two for those beyond the first plane.
std::size_t utf16_units(const std::vector<char> &utf8)
{
    std::size_t units = 0;
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Poppler reports every oddity of a damaged file on standard error, dozens of lines for one
// document; the reader says in one line why it failed instead.
void quiet(const std::string &, void *)
{
}

class PopplerPdfText : public platform::PdfText {
public:
    PopplerPdfText() { poppler::set_debug_error_function(quiet, nullptr); }

    bool text(const std::string &pdf, std::size_t max_characters, std::chrono::milliseconds timeout,
              std::string *text, std::string *error) override
    {
        // Nothing thrown leaves the module: memory, mostly, for a document that asks for much.
        try {
            return read(pdf, max_characters, timeout, text, error);
        } catch (const std::exception &failure) {
            *error = std::string("读取 PDF 出错: ") + failure.what();
        } catch (...) {
            *error = "读取 PDF 出错";
        }
        return false;
    }

private:
    bool read(const std::string &pdf, std::size_t max_characters, std::chrono::milliseconds timeout,
              std::string *text, std::string *error)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        if (pdf.size() > static_cast<std::size_t>(INT_MAX)) {
            *error = "PDF 文件过大";
            return false;
        }
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
        if (!document) {
            *error = "PDF 文件已损坏或不是 PDF";
            return false;
        }
        if (document->is_locked()) {
            *error = "PDF 文件已加密，需要密码才能打开";
            return false;
        }
        std::string joined;
        std::size_t characters = 0;
        const int pages = document->pages();
        for (int i = 0; i < pages; ++i) {
            if (Clock::now() >= deadline) {
                *error = "读取 PDF 超时（已读 " + std::to_string(i) + "/" + std::to_string(pages) + " 页）";
                return false;
            }
            std::unique_ptr<poppler::page> page(document->create_page(i));
            if (!page)
                continue;
            const std::vector<char> utf8 = page->text().to_utf8();
            std::size_t end = utf8.size();
            while (end > 0 && (utf8[end - 1] == ' ' || utf8[end - 1] == '\n' || utf8[end - 1] == '\r' ||
                               utf8[end - 1] == '\f' || utf8[end - 1] == '\t'))
                --end;
            if (end == 0)
                continue;
            characters += utf16_units(utf8) + 1;
            if (characters > max_characters) {
                *error = "PDF 文本超过 " + std::to_string(max_characters) + " 个字符";
                return false;
            }
            if (!joined.empty())
                joined += '\n';
            joined.append(utf8.data(), end);
        }
        *text = std::move(joined);
        return true;
    }
};

} // namespace

} // namespace tavrix::text

extern "C" __attribute__((visibility("default"))) tavrix::platform::PdfText *tavrix_pdf_text_create()
{
    return new tavrix::text::PopplerPdfText;
}
