/*
 * Turns a Retry-After header value into a wait in milliseconds. ParseKorvaneRetryAfter reads a
 * string of digits as seconds. Otherwise it passes the value to HttpDate, which matches three HTTP
 * date forms and hands the captured fields to Date for range checks and calendar validation. Both
 * paths cap the wait at kMaxSeconds, and a date already past gives zero.
 */
#include "modules/Downloads/KorvaneRetryAfter.h"

#include "common/Regex.h"
#include "common/Utf.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace korvane {

namespace {

using namespace std::chrono;

// Longer waits are all the same to the caller; the cap keeps the sums safe.
constexpr long long kMaxSeconds = 1'000'000'000;

// The regexes guarantee digits here; if from_chars fails, value stays 0.
int Number(const std::string& digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

std::optional<unsigned> Month(const std::string& name) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto it = std::find(kMonths.begin(), kMonths.end(), name);
    if (it == kMonths.end()) return std::nullopt;
    // Returns a 1-based index, so "Jan" gives 1. The match is case-sensitive, so "jan" is
    // unreadable.
    return static_cast<unsigned>(it - kMonths.begin()) + 1;
}

// Whole seconds: a four-digit year lies outside what the clock's own
// nanosecond ticks can hold (about 1678 to 2262).
std::optional<sys_seconds> Date(int yearValue, const std::string& monthName, int dayValue, int hour,
                                             int minute, int second) {
    std::optional<unsigned> month = Month(monthName);
    // A second of 60 is allowed for a leap second. The captures hold only digits, so no lower
    // bounds are needed.
    if (!month || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const year_month_day date{year(yearValue), std::chrono::month(*month), day(static_cast<unsigned>(dayValue))};
    // Rejects impossible days such as 31 Feb, which year_month_day would otherwise hold.
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

// IMF-fixdate, the obsolete RFC 850 form and the asctime form.
std::optional<sys_seconds> HttpDate(std::string_view text) {
    static const Regex imf(R"(^[A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT\z)");
    static const Regex rfc850(R"(^[A-Za-z]{6,9}, (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT\z)");
    static const Regex asctime(R"(^[A-Za-z]{3} ([A-Za-z]{3}) ( \d|\d{2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})\z)");
    if (auto g = imf.Search(text)) {
        return Date(Number((*g)[3]), (*g)[2], Number((*g)[1]), Number((*g)[4]), Number((*g)[5]), Number((*g)[6]));
    }
    if (auto g = rfc850.Search(text)) {
        int shortYear = Number((*g)[3]);
        // Two-digit years from 70 to 99 map to 19xx and 00 to 69 map to 20xx; "94" gives 1994 and
        // "25" gives 2025.
        return Date(shortYear >= 70 ? 1900 + shortYear : 2000 + shortYear, (*g)[2], Number((*g)[1]),
                    Number((*g)[4]), Number((*g)[5]), Number((*g)[6]));
    }
    if (auto g = asctime.Search(text)) {
        std::string dayText = (*g)[2];
        // The asctime form pads a single-digit day with a space, which is removed before
        // conversion.
        if (dayText.front() == ' ') dayText.erase(0, 1);
        return Date(Number((*g)[6]), (*g)[1], Number(dayText), Number((*g)[3]), Number((*g)[4]), Number((*g)[5]));
    }
    return std::nullopt;
}

}  // namespace

std::optional<milliseconds> ParseKorvaneRetryAfter(std::string_view value, system_clock::time_point now) {
    value = Trim(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long secondsValue = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), secondsValue);
        // Too many digits for long long, or more than the cap, both give the cap.
        if (error == std::errc::result_out_of_range || secondsValue > kMaxSeconds) secondsValue = kMaxSeconds;
        (void)end;
        return duration_cast<milliseconds>(seconds(secondsValue));
    }
    std::optional<sys_seconds> date = HttpDate(value);
    if (!date) return std::nullopt;
    // In seconds, where the year 0000 and the year 9999 both fit.
    const seconds wait = *date - floor<seconds>(now);
    if (wait <= seconds(0)) return milliseconds(0);
    if (wait > seconds(kMaxSeconds)) return duration_cast<milliseconds>(seconds(kMaxSeconds));
    // Within the cap the clock's ticks hold the exact difference.
    return std::max(milliseconds(0), duration_cast<milliseconds>(wait - (now - floor<seconds>(now))));
}

}  // namespace korvane
