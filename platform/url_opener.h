#pragma once
// Hands a URL to the desktop's default browser.

#include <memory>
#include <string>

#include "platform/expected.h"

namespace tavrix::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Fails when the desktop could not take the URL.
    virtual Expected<void> open(const std::string &url) = 0;
};

std::shared_ptr<UrlOpener> make_desktop_url_opener();

} // namespace tavrix::platform
