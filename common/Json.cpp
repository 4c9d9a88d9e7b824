/*
 * Writes and reads the system's JSON values. WriteValue walks a value recursively into one string,
 * and WriteString and WriteFloat give strings and floats their fixed ASCII form. Parse wraps the
 * library parser with a callback that refuses deep nesting and, on request, repeated member names;
 * every refusal and every syntax error becomes an empty result. The remaining functions read
 * members that may be missing or of the wrong type, and move, set or overwrite the string members
 * that hold secrets.
 */
#include "common/Json.h"

#include "common/Encoding.h"

#include "common/Utf.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvane {

namespace {

// Outside input never nests deeper than this; deeper text is refused rather
// than risking the stack of every recursive consumer of the value.
constexpr int kMaxDepth = 512;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

void AppendUnicodeEscape(std::string& out, char16_t unit) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    out += "\\u";
    out.push_back(kDigits[(unit >> 12) & 0xF]);
    out.push_back(kDigits[(unit >> 8) & 0xF]);
    out.push_back(kDigits[(unit >> 4) & 0xF]);
    out.push_back(kDigits[unit & 0xF]);
}

// Works on UTF-16 code units: that gives the escaped surrogate pairs for
// characters outside the BMP and turns invalid UTF-8 into U+FFFD.
void WriteString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char16_t unit : Utf8ToUtf16(text)) {
        switch (unit) {
            case u'"': out += "\\\""; break;
            case u'\\': out += "\\\\"; break;
            case u'\b': out += "\\b"; break;
            case u'\t': out += "\\t"; break;
            case u'\n': out += "\\n"; break;
            case u'\f': out += "\\f"; break;
            case u'\r': out += "\\r"; break;
            default:
                // This catches control characters that have no short escape and every unit from
                // 0x80 up, including each half of a surrogate pair. 0x7F itself is copied as it
                // is.
                if (unit < 0x20 || unit > 0x7F) {
                    AppendUnicodeEscape(out, unit);
                } else {
                    out.push_back(static_cast<char>(unit));
                }
        }
    }
    out.push_back('"');
}

// The shortest text that reads back as the same double. A value without a
// fraction or exponent gets ".0" so that it reads back as a float again;
// JSON has no form for NaN and infinity, which are written as null.
void WriteFloat(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // Without a format argument, to_chars gives the shortest text that reads back as the same
    // double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) {
        throw std::logic_error("WriteJson: a number could not be formatted");
    }
    std::string text(buffer, end);
    const auto exponent = text.find('e');
    if (exponent != std::string::npos) {
        // "1e-07" -> "1e-7": no leading zeros in the exponent.
        std::size_t digits = exponent + 1;
        if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
        std::size_t zeros = digits;
        while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
        text.erase(digits, zeros - digits);
    } else if (text.find('.') == std::string::npos) {
        // 3.0 formats as "3", which would read back as an integer; it becomes "3.0".
        text += ".0";
    }
    out += text;
}

void WriteValue(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned integers are kept apart so that values above INT64_MAX print with
        // their full magnitude.
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: WriteFloat(out, value.get<double>()); return;
        case Json::value_t::string: WriteString(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.push_back(',');
                first = false;
                WriteValue(out, element);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                WriteString(out, name);
                out.push_back(':');
                WriteValue(out, member);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    // Only binary and discarded values reach this point, because every other case returns.
    throw std::invalid_argument("WriteJson: the value has no JSON form (binary or discarded)");
}

// Thrown from the parser callback to stop at the first refused construct.
struct Refused {};

std::optional<Json> Parse(std::string_view text, bool uniqueNames) {
    if (text.starts_with(kUtf8Bom)) {
        text.remove_prefix(kUtf8Bom.size());
    }
    // One set of member names per open object, innermost last.
    std::vector<std::unordered_set<std::string>> names;
    // The callback always returns true, so nothing is dropped quietly; refusals throw instead.
    // Returning false would only discard the element and let parsing go on.
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (depth >= kMaxDepth) throw Refused{};
                // Each object gets its own name set, which the matching object_end pops. So
                // {"a":{"a":1}} passes, while {"a":1,"a":2} fails when the second "a" is inserted.
                if (uniqueNames) names.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= kMaxDepth) throw Refused{};
                break;
            case Json::parse_event_t::object_end:
                if (uniqueNames) names.pop_back();
                break;
            case Json::parse_event_t::key:
                // insert reports false in second when the name is already in the innermost set.
                if (uniqueNames && !names.back().insert(parsed.get<std::string>()).second) throw Refused{};
                break;
            default:
                break;
        }
        return true;
    };
    try {
        // With exceptions off, a syntax error yields a discarded value instead of throwing.
        // Refused still propagates out of the callback and is caught below.
        Json value = Json::parse(text.data(), text.data() + text.size(), check, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            return std::nullopt;
        }
        return value;
    } catch (const Refused&) {
        return std::nullopt;
    }
}

// Returns null for a non-object or an absent name, so each typed getter below falls back in both
// cases.
const Json* Member(const Json& object, std::string_view name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string WriteJson(const Json& value) {
    std::string out;
    WriteValue(out, value);
    return out;
}

std::optional<Json> TryParseJson(std::string_view text) { return Parse(text, false); }

std::optional<Json> TryParseJsonUnique(std::string_view text) { return Parse(text, true); }

// A member of another type also gives the fallback; for example, the number 5 under a string name
// gives fallback.
std::string JsonString(const Json& object, std::string_view name, std::string_view fallback) {
    const Json* member = Member(object, name);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string(fallback);
}

bool JsonBool(const Json& object, std::string_view name, bool fallback) {
    const Json* member = Member(object, name);
    return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

bool JsonIsTrue(const Json& object, std::string_view name) {
    const Json* member = Member(object, name);
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

// The member is not erased. It stays in the object as a string after its contents move into the
// SecretText.
std::optional<SecretText> TakeJsonSecret(Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return SecretText(std::move(member->get_ref<std::string&>()));
}

void SetJsonSecret(Json& object, std::string_view name, std::string_view secret) {
    // operator[] adds the member when it is absent and turns a null object into an object.
    Json& member = object[std::string(name)];
    // The old secret text is cleansed before the assignment below releases its buffer.
    if (member.is_string()) Cleanse(member.get_ref<std::string&>());
    // The member is first made an empty string, so that the next line writes the bytes into the
    // member's own buffer, whatever type the member had.
    member = std::string();
    member.get_ref<std::string&>().assign(secret);
}

// Recurses through arrays and objects and cleanses only string values; member names stay as they
// are.
void CleanseJson(Json& value) {
    if (value.is_string()) {
        Cleanse(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (auto& element : value) CleanseJson(element);
    } else if (value.is_object()) {
        for (auto& [name, member] : value.items()) CleanseJson(member);
    }
}

}  // namespace korvane
