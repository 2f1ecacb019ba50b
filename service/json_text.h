#pragma once
// A service value as the user sees it: strings as they are, other values in JSON form,
// null as nothing.

#include <QString>

#include "service/api_result.h"

namespace tavrix {

inline QString json_plain_text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QString();
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The member's text, or the fallback when it is missing, null or empty.
inline QString json_member_text(const Json &object, const char *name, const QString &fallback)
{
    if (!object.is_object())
        return fallback;
    auto it = object.find(name);
    if (it == object.end())
        return fallback;
    const QString text = json_plain_text(*it);
    return text.isEmpty() ? fallback : text;
}

// What the status line says about a failed call: the client's description of what went wrong,
// else the service's own message, else the fallback; after the step's own words when it has
// some. Every part words its failures through this one place.
inline QString failure_message(const ApiResult &result, const QString &fallback, const QString &prefix = QString())
{
    if (!result.error.empty())
        return prefix + QString::fromStdString(result.error);
    return prefix + json_member_text(result.data, "message", fallback);
}

} // namespace tavrix
