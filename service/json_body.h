#pragma once
// Request bodies as a standard serialiser writes them by default:
// {"a": 1, "b": "x"} with ", " and ": " separators, every non-ASCII character as a lower-case
// \uXXXX escape (surrogate pairs beyond U+FFFF), "/" left alone. The result is plain ASCII.

#include <string>

#include "service/api_result.h"

namespace tavrix {

std::string serialize_body(const Json &value);

} // namespace tavrix
