#pragma once
// Hands a URL to the desktop's default browser.

#include <memory>
#include <string>

namespace tavrix::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // false with *error set when the desktop could not take the URL.
    virtual bool open(const std::string &url, std::string *error) = 0;
};

std::shared_ptr<UrlOpener> make_desktop_url_opener();

} // namespace tavrix::platform
