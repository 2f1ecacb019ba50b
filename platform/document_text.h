#pragma once
// Text a page shows without its being text: a PDF in the tab, a picture of the view. Each reader
// lives in a module of its own (libtavrix_pdf_text.so with Poppler, libtavrix_picture_text.so with
// Tesseract), loaded at run time: a missing library turns the one reader off, not the client.
// Calls block for at most their own limit and report failure as false plus *error.

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrix::platform {

class PdfText {
public:
    virtual ~PdfText() = default;
    // The text of every page in page order, one page after another. Fails for a document that is
    // broken or needs a password, whose text passes max_characters (UTF-16 units), or that is not
    // done by timeout.
    virtual bool text(const std::string &pdf, std::size_t max_characters, std::chrono::milliseconds timeout,
                      std::string *text, std::string *error) = 0;
};

class PictureText {
public:
    virtual ~PictureText() = default;
    // Whether recognition can run at all: false with *why when its language data is missing.
    // Asked before each use; cheap after the first call.
    virtual bool ready(std::string *why) = 0;
    // The text recognised in a PNG picture, empty when it holds none. Fails for a picture that
    // cannot be decoded, and when recognition is not done by timeout.
    virtual bool recognise(const std::string &png, std::chrono::milliseconds timeout, std::string *text,
                           std::string *error) = 0;
};

} // namespace tavrix::platform

// The modules' exported entry points.
extern "C" {
typedef tavrix::platform::PdfText *(*TavrixPdfTextCreateFn)();
typedef tavrix::platform::PictureText *(*TavrixPictureTextCreateFn)();
#define TAVRIX_PDF_TEXT_ENTRY "tavrix_pdf_text_create"
#define TAVRIX_PICTURE_TEXT_ENTRY "tavrix_picture_text_create"
}
