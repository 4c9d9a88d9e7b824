/*
 * Picks the school's server id from an access answer. It counts the elements of "servers" that
 * qualify and accepts an id only when exactly one element does. WholeNumber normalises the loosely
 * typed numbers such answers contain (unsigned, signed, integral floats and short decimal texts)
 * into an int64 or nothing. As a result, out-of-range or fractional values never compare equal to
 * 1 and never pass as ids.
 */
#include "backend/uSetupServerId.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace korvane {
namespace {

// A whole number as answers write it: an integer, a float without a
// fraction, or a decimal text of at most 18 digits.
std::optional<std::int64_t> WholeNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Values above INT64_MAX are rejected instead of wrapping negative.
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound 9.2e18 stays below INT64_MAX (about 9.223e18), so the cast cannot overflow.
        // 3.0 gives 3, and 3.5 gives nothing.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18 || number != std::trunc(number)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const std::size_t digits = text.size() - (text.starts_with('-') ? 1 : 0);
        // A limit of 18 digits keeps from_chars inside int64. A lone "-" has 0 digits and is
        // refused.
        if (digits < 1 || digits > 18) return std::nullopt;
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text must parse, so " 7", "+7" and "7a" give nothing.
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

}  // namespace

std::int64_t SchoolServerId(const Json& answer) {
    const auto servers = answer.is_object() ? answer.find("servers") : answer.end();
    if (!answer.is_object() || servers == answer.end() || !servers->is_array()) return 0;
    const bool localServer = JsonIsTrue(answer, "local_server");
    int counting = 0;
    std::optional<std::int64_t> id;
    for (const Json& server : *servers) {
        // A single non-object element voids the whole answer, even after a match.
        if (!server.is_object()) return 0;
        const auto active = server.find("aktywny");
        // A missing or null aktywny defers to local_server. Otherwise aktywny must equal 1 in a
        // whole-number form such as "1" or 1.0.
        const bool counts =
            active == server.end() || active->is_null() ? localServer : WholeNumber(*active) == 1;
        if (!counts) continue;
        ++counting;
        const auto value = server.find("id");
        // The id of the last counting element is kept; it matters only when exactly one element
        // counts.
        id = value == server.end() ? std::nullopt : WholeNumber(*value);
    }
    // Example: [{id:"7",aktywny:1},{id:3,aktywny:0}] gives 7. Two active elements, a missing id or
    // an id of 0 gives 0.
    if (counting != 1 || !id || *id < 1) return 0;
    return *id;
}

}  // namespace korvane
