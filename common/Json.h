#pragma once
// JSON values of the system: parsed with nlohmann ordered objects (insertion
// order kept), written by one writer in the ASCII form that every peer reads.
#include "common/SecretText.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using Json = nlohmann::ordered_json;

// Compact, insertion order; escapes \" \\ \b \t \n \f \r, every other
// character below 32 and every UTF-16 code unit above 127 as \u with four
// upper-case hexadecimal digits; "/" is not escaped. Invalid UTF-8 in a
// string is written as U+FFFD. Floats take the shortest form that reads back
// as the same double, with ".0" when it would otherwise read as an integer;
// NaN and infinity are written as null. Throws std::invalid_argument for a
// binary value.
std::string WriteJson(const Json& value);

// Parses one JSON text (a leading UTF-8 byte-order mark is skipped).
// Returns nothing for text that is not JSON, and for text that nests arrays
// and objects more than 512 levels deep.
std::optional<Json> TryParseJson(std::string_view text);

// Like TryParseJson, but also refuses an object that names a member twice.
std::optional<Json> TryParseJsonUnique(std::string_view text);

// Overwrites every string value of a value holding secrets before it is
// released (member names are not secret).
void CleanseJson(Json& value);

// Moves a string member of object into a secret (the member is left empty);
// nothing when it is absent or not a string.
std::optional<SecretText> TakeJsonSecret(Json& object, std::string_view name);
// Sets object's member to the secret's bytes, written straight into the
// member: a temporary std::string would keep a short secret in its inline
// buffer, which nothing wipes. The object is wiped with CleanseJson later.
void SetJsonSecret(Json& object, std::string_view name, std::string_view secret);

// A value holding secrets (a request with the key, credentials) that is
// wiped with CleanseJson however its scope is left.
struct WipedJson {
    Json value;
    WipedJson() = default;
    explicit WipedJson(Json taken) : value(std::move(taken)) {}
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;
    // A moved-from Json is null: the strings went along, nothing is left to wipe.
    WipedJson(WipedJson&& other) noexcept : value(std::move(other.value)) {}
    WipedJson& operator=(WipedJson&& other) noexcept {
        if (this != &other) {
            CleanseJson(value);
            value = std::move(other.value);
        }
        return *this;
    }
    ~WipedJson() { CleanseJson(value); }
};

// Member access that tolerates absence and wrong types.
std::string JsonString(const Json& object, std::string_view name, std::string_view fallback = {});
bool JsonBool(const Json& object, std::string_view name, bool fallback = false);
bool JsonIsTrue(const Json& object, std::string_view name);  // exactly the JSON value true

}  // namespace korvane
