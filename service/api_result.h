#pragma once

#include <string>

#include "platform/json.h"

namespace tavrix {

// Why a call to the service did not succeed.
enum class ApiFailure {
    None,        // it succeeded
    Transport,   // no usable exchange: connecting, TLS, a time-out, a size cap, a refused redirect,
                 // or the client quitting
    Refused,     // the service answered with a failure status
    Unusable,    // an answer came that cannot be used: not JSON, not an object, nested too deep,
                 // a member of the wrong kind
    Local,       // nothing usable was sent or kept: no login, no captcha yet, the token file
};

struct ApiResult {
    Json data = Json::object();  // the service's object; empty when the client failed on its own
    bool success = false;
    ApiFailure failure = ApiFailure::None;
    // The client's own words for the failure, after the operation's prefix; empty when the
    // service's object says why (a refusal with its "message").
    std::string error;
};

} // namespace tavrix
