#pragma once
// The two byte streams of one HTTP worker run: the request line comes in
// byte by byte, the answer (header line and body, or an error line) goes out.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::net {

class HttpWorkerIo {
public:
    virtual ~HttpWorkerIo() = default;
    // The next input byte; nothing at the end of input. Throws SetupError
    // when reading fails.
    virtual std::optional<std::uint8_t> ReadByte() = 0;
    // Writes a leading part of data and returns its size; 0 when the output
    // is closed or failed.
    virtual std::size_t Write(std::string_view data) = 0;
};

// Repeats Write until every byte is out; throws SetupError "Closed output"
// when a write writes nothing.
void WriteAll(HttpWorkerIo& io, std::string_view data);

}  // namespace korvane::net
