/*
 * Decides and streams the HTTP answer for one download-area file. PlanDownloadAnswer is a pure
 * function of size, modification time, the Range and If-Range headers and an optional Fault. It
 * yields the status, validators, Content-Range and the byte window, including the file offset at
 * which sending stops early. ServeDownload stats and opens the file, applies that plan to the
 * response headers, then hands httplib a content provider. The provider reads the file block by
 * block and stops at stopAt, writes a trailing byte past the end, or XORs every byte, as the plan
 * says.
 */
#include "tools/central/DownloadAreaServe.h"

#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

namespace korvane::central {

namespace {

// Largest chunk read and written per provider call.
constexpr std::size_t kBlock = 65536;
// Each byte of an altered file is XORed with this value.
constexpr char kAlteration = 0x5A;

// Chosen by extension only; anything else is sent as a generic binary type.
std::string ContentTypeFor(const std::string& path) {
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".zip")) return "application/zip";
    if (path.ends_with(".apk")) return "application/vnd.android.package-archive";
    return "application/octet-stream";
}

// Formats whole seconds as an HTTP date in GMT, using fixed English day and month names instead of
// the locale.
std::string HttpDate(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[96];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Accepts only a non-empty run of decimal digits that fits in 64 bits. Signs, spaces, trailing
// text and overflow all give nothing.
std::optional<std::uint64_t> Decimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes=N-" or "bytes=N-M": the first and last byte asked for (last
// unbounded when open); nothing for anything else, which is then ignored.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> SingleRange(std::string_view range) {
    // A suffix range such as "bytes=-500" has an empty first number and is rejected, so the whole
    // file is sent. Any list with a comma is rejected the same way, as is "bytes=5-3".
    constexpr std::string_view kUnit = "bytes=";
    if (!range.starts_with(kUnit)) return std::nullopt;
    range.remove_prefix(kUnit.size());
    const auto dash = range.find('-');
    if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return std::nullopt;
    const auto first = Decimal(range.substr(0, dash));
    if (!first) return std::nullopt;
    if (dash + 1 == range.size()) return std::pair{*first, std::optional<std::uint64_t>()};
    const auto last = Decimal(range.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;
    return std::pair{*first, last};
}

}  // namespace

DownloadAnswer PlanDownloadAnswer(std::uint64_t size, std::int64_t mtimeNs, std::string_view range,
                                  std::string_view ifRange, const std::optional<Fault>& fault) {
    // Without a fault the kind reads as Status, which matches none of the download checks below.
    const FaultKind kind = fault ? fault->kind : FaultKind::Status;
    DownloadAnswer answer;
    answer.altered = fault && kind == FaultKind::Changed;
    // A replaced file has validators of its own.
    const std::int64_t modified = mtimeNs / 1'000'000'000 + (answer.altered ? 3600 : 0);
    // Hex size, then hex mtime in nanoseconds, plus "-z" when altered. Size 255 and mtime 4096
    // give "\"ff-1000\"".
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx%s\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtimeNs), answer.altered ? "-z" : "");
    answer.etag = etag;
    answer.lastModified = HttpDate(modified);

    answer.length = size;
    const auto asked = SingleRange(range);
    // An If-Range taken from the unaltered file fails to match the "-z" ETag or the shifted date.
    // The client then gets the whole file with 200, not a piece of other bytes.
    const bool stillSame = ifRange.empty() || ifRange == answer.etag || ifRange == answer.lastModified;
    const bool ignoreRange = fault && kind == FaultKind::IgnoreRange;
    if (asked && stillSame && !ignoreRange) {
        // This also covers any range on an empty file, since first >= 0 = size.
        if (asked->first >= size) {
            answer.status = 416;
            answer.length = 0;
            answer.contentRange = "bytes */" + std::to_string(size);
            return answer;
        }
        // size - 1 cannot wrap here, because first < size means size >= 1. An end beyond the file
        // is clipped to the last byte.
        const std::uint64_t last = std::min(asked->second.value_or(size - 1), size - 1);
        answer.status = 206;
        answer.first = asked->first;
        answer.length = last - asked->first + 1;
        answer.contentRange =
            "bytes " + std::to_string(asked->first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
    // Without a fault the stream ends exactly at Content-Length.
    answer.stopAt = answer.first + answer.length;
    // Only a whole-file answer gets the extra byte. The provider writes it once offset reaches
    // size.
    if (fault && kind == FaultKind::ExtraByte && answer.status == 200) {
        answer.extraByte = true;
        answer.length += 1;
        answer.stopAt = size + 1;
    }
    // Stops one byte short while Content-Length still promises the full length.
    if (fault && kind == FaultKind::Truncate && size > 0) answer.stopAt = std::min(answer.stopAt, size - 1);
    if (fault && (kind == FaultKind::Cut || kind == FaultKind::Changed) && fault->at >= 0) {
        // Clamping keeps the cut inside the window. An "at" before a range's first byte ends the
        // body immediately, and one past the end changes nothing.
        answer.stopAt = std::clamp(static_cast<std::uint64_t>(fault->at), answer.first, answer.stopAt);
    }
    return answer;
}

void ServeDownload(const httplib::Request& req, httplib::Response& res, const DownloadFile& file,
                   const std::optional<Fault>& fault) {
    // The library would cut the body to the asked range on its own; the
    // answer below decides instead (If-Range, faults). The request object
    // is the server's own, only handed over as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Held by shared_ptr so the stream outlives this function and stays with the provider until
    // the releaser closes it.
    auto stream = std::make_shared<std::ifstream>(file.path, std::ios::binary);
    struct stat info{};
    if (!*stream || ::stat(file.path.c_str(), &info) != 0) {
        res.status = 500;
        res.set_content("Nie odczytano pliku.\n", "text/plain; charset=utf-8");
        return;
    }
    // Combines st_mtim seconds and nanoseconds, so a rewrite within the same second still changes
    // the ETag.
    const std::int64_t mtimeNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const DownloadAnswer answer = PlanDownloadAnswer(file.size, mtimeNs, req.get_header_value("Range"),
                                                     req.get_header_value("If-Range"), fault);
    res.status = answer.status;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", answer.etag);
    res.set_header("Last-Modified", answer.lastModified);
    if (!answer.contentRange.empty()) res.set_header("Content-Range", answer.contentRange);
    // A 416 answer carries no body, only the Content-Range header.
    if (answer.status == 416) {
        res.set_content("", "text/plain; charset=utf-8");
        return;
    }
    const std::uint64_t size = file.size;
    // httplib passes how much it has already sent and still wants. The provider turns that into a
    // file offset and returns false to end the connection early.
    res.set_content_provider(
        static_cast<std::size_t>(answer.length), ContentTypeFor(file.path.string()),
        [stream, size, answer](std::size_t sent, std::size_t length, httplib::DataSink& sink) {
            const std::uint64_t offset = answer.first + sent;
            // Reached before Content-Length on Cut, Truncate or Changed-with-at, so the client
            // sees a short body.
            if (offset >= answer.stopAt) return false;
            // Only possible with the extra-byte plan, where stopAt is size + 1.
            if (offset >= size) {
                const char extraByte = '\n';
                return sink.write(&extraByte, 1);
            }
            // Never reads past stopAt or the end of the file. Example: 70000 bytes left and no cut
            // gives a 65536-byte read first.
            std::vector<char> buffer(std::min<std::uint64_t>({kBlock, length, answer.stopAt - offset, size - offset}));
            stream->seekg(static_cast<std::streamoff>(offset));
            stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // A short read ends the response instead of sending fewer bytes than promised.
            if (stream->gcount() != static_cast<std::streamsize>(buffer.size())) return false;
            if (answer.altered) {
                for (char& byte : buffer) byte = static_cast<char>(byte ^ kAlteration);
            }
            return sink.write(buffer.data(), buffer.size());
        },
        [stream](bool) { stream->close(); });
}

}  // namespace korvane::central
