#pragma once

#include <nlohmann/json.hpp>

namespace tavrix {

// Member order matters: request bodies are written in the order members were added.
using Json = nlohmann::ordered_json;

struct ApiResult {
    Json data = Json::object();  // the service's object, or {"message": ...} built by the client
    bool success = false;
};

} // namespace tavrix
