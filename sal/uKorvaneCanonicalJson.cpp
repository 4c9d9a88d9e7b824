/*
 * Writes a Json value as one fixed text so that both sides hash the same bytes. Object members are
 * sorted by the bytes of their names, there is no whitespace, strings are escaped per UTF-16 unit,
 * and integers are plain decimal. RequestDigest is the SHA-256 hex of that text. Duplicate names
 * and binary or discarded values throw SetupError.
 */
#include "sal/uKorvaneCanonicalJson.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"

#include <algorithm>
#include <vector>

namespace korvane::sal {
namespace {

void WriteValueString(std::string& out, std::string_view text) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    // Escapes are decided on UTF-16 code units; invalid UTF-8 becomes U+FFFD,
    // as the wire writer sends it, so the server hashes the same text.
    std::u16string escaped;
    escaped.push_back(u'"');
    for (const char16_t unit : Utf8ToUtf16(text)) {
        switch (unit) {
            case u'"': escaped += u"\\\""; break;
            case u'\\': escaped += u"\\\\"; break;
            case u'\b': escaped += u"\\b"; break;
            case u'\t': escaped += u"\\t"; break;
            case u'\n': escaped += u"\\n"; break;
            case u'\f': escaped += u"\\f"; break;
            case u'\r': escaped += u"\\r"; break;
            default:
                if (unit < 0x20) {
                    escaped += u"\\u00";
                    escaped.push_back(static_cast<char16_t>(kDigits[unit >> 4]));
                    escaped.push_back(static_cast<char16_t>(kDigits[unit & 0xF]));
                } else {
                    escaped.push_back(unit);
                }
        }
    }
    escaped.push_back(u'"');
    out += Utf16ToUtf8(escaped);
}

void WriteCanonical(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            // Pointers into value avoid copying names and members before sorting.
            for (const auto& [name, member] : value.items()) members.emplace_back(&name, &member);
            // Byte order of UTF-8 is code-point order, which is the order the
            // locale's comparison gives for the names of this protocol.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) {
                    // After sorting, equal names sit next to each other, so comparing each with
                    // the one before finds any duplicate.
                    if (*members[i].first == *members[i - 1].first) {
                        throw SetupError("Duplicate canonical member name.");
                    }
                    out.push_back(',');
                }
                out += WriteJson(Json(*members[i].first));
                out.push_back(':');
                WriteCanonical(out, *members[i].second);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.push_back(',');
                first = false;
                WriteCanonical(out, element);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::string: WriteValueString(out, value.get_ref<const std::string&>()); return;
        // Signed integers print in plain decimal, so -5 gives "-5".
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        // Floating-point numbers take WriteJson's number format.
        case Json::value_t::number_float: out += WriteJson(value); return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    throw SetupError("Missing canonical value.");
}

}  // namespace

std::string CanonicalJson(const Json& value) {
    std::string out;
    WriteCanonical(out, value);
    return out;
}

std::string RequestDigest(const Json& request) { return Sha256Hex(CanonicalJson(request)); }

}  // namespace korvane::sal
