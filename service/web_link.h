#pragma once
// Links from the service that the client hands to a browser or to the desktop's opener.

#include <QString>
#include <QUrl>

namespace tavrix {

// Only web pages: an http or https URL with a host. Anything else (file:, a scheme the desktop
// maps to a program, a relative reference) is never opened.
// Characters a browser tolerates (quotes, brackets) are let through: the scheme decides, and what
// the opener receives must begin with it.
inline bool is_web_page_url(const QString &text)
{
    if (!text.startsWith("http://", Qt::CaseInsensitive) && !text.startsWith("https://", Qt::CaseInsensitive))
        return false;
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

} // namespace tavrix
