#pragma once
// Reading the saved school context: its objects and its ids, which the
// central platform sends as numbers and older records keep as text.
#include "common/Json.h"

#include <string>

namespace korvane {

// The member object, or an empty object when it is missing or no object.
inline const Json& KorvaneContextObject(const Json& object, const char* name) {
    static const Json empty = Json::object();
    if (!object.is_object()) return empty;
    const auto it = object.find(name);
    return it != object.end() && it->is_object() ? *it : empty;
}

// An id as text: an integer or a string; empty otherwise.
inline std::string KorvaneContextId(const Json& object, const char* name) {
    const auto it = object.is_object() ? object.find(name) : object.end();
    if (it == object.end()) return {};
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_string()) return it->get<std::string>();
    return {};
}

}  // namespace korvane
