#pragma once
// How one file of the download area is answered: whole (200) or from a byte
// on (206 for "Range: bytes=N-" or "bytes=N-M", honoured only while
// "If-Range" still names the file's validator), with a strong ETag and
// Last-Modified, and the download faults the tests switch on: a connection
// cut at a byte, a file changed on the server (other bytes, other
// validators), a server that ignores ranges, one byte too many or too few.
#include "tools/central/DownloadArea.h"
#include "tools/central/Faults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace korvane::central {

struct DownloadAnswer {
    int status = 200;                // 200, 206 or 416
    std::uint64_t first = 0;         // the first byte of the file sent
    std::uint64_t length = 0;        // Content-Length
    std::uint64_t stopAt = 0;        // the connection closes when the file offset reaches it
    bool extraByte = false;          // one byte after the file
    bool altered = false;            // every byte changed (a file replaced on the server)
    std::string contentRange;        // empty: none
    std::string etag;
    std::string lastModified;
};

// range and ifRange: the request's headers, empty when absent. mtimeNs: the
// file's modification time.
DownloadAnswer PlanDownloadAnswer(std::uint64_t size, std::int64_t mtimeNs, std::string_view range,
                                  std::string_view ifRange, const std::optional<Fault>& fault);

// Streams the answer from disk block by block.
void ServeDownload(const httplib::Request& req, httplib::Response& res, const DownloadFile& file,
                   const std::optional<Fault>& fault);

}  // namespace korvane::central
