#pragma once
// The client's JSON types, named once here for every unit that reads or writes JSON.

#include <nlohmann/json.hpp>

namespace tavrix {

// Member order matters: request bodies are written in the order members were added.
using Json = nlohmann::ordered_json;

namespace cdp {
// The DevTools pipe's messages. Nothing the module writes depends on member order, and a
// browser's replies (target lists, large evaluation results) are looked up by member name:
// kept in nlohmann's sorted map, as the message parser and its fuzz target expect.
using Json = nlohmann::json;
} // namespace cdp

} // namespace tavrix
