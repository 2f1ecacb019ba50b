#pragma once

#include "platform/json.h"

namespace tavrix {

struct ApiResult {
    Json data = Json::object();  // the service's object, or {"message": ...} built by the client
    bool success = false;
};

} // namespace tavrix
