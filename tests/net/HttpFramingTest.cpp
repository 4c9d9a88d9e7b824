// The request line on standard input and the header and error lines on
// standard output.
#include "common/Errors.h"
#include "net/uCentralConfig.h"
#include "net/uSetupHttpFraming.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::net {
namespace {

using test::MemoryIo;
using test::RunWorker;

// Returns the SetupError text that ReadRequestLine throws. If it returns normally, the marker
// "(read)" comes back instead, so a test can compare the failure text directly against the
// expected message.
std::string ReadFailure(MemoryIo& io) {
    try {
        ReadRequestLine(io);
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(read)";
}

// A JSON request line of exactly `bytes` bytes before the line feed, with a
// refused destination so that no connection is tried.
std::string PaddedRequestLine(std::size_t bytes) {
    // The extra "pad" member is unknown to the parser and is ignored, as the "x" member is in
    // ParsesMembersAndTreatsNullAsAbsent. It only makes the line the wanted length.
    std::string head = R"({"url":"https://evil.example/downloads/x","method":"GET","pad":")";
    std::string tail = R"("})";
    // The 'p' padding fills what head and tail leave, so the whole line is exactly `bytes` long;
    // the line feed is not counted.
    return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

TEST(HttpFraming, ReadsTheLineAndNothingAfterIt) {
    // The reader must stop right after the line feed. The 8 bytes consumed are the seven of the
    // object plus the line feed, and "next request" stays unread for whoever reads next.
    MemoryIo io("{\"a\":1}\nnext request");
    EXPECT_EQ(ReadRequestLine(io), "{\"a\":1}");
    EXPECT_EQ(io.Consumed(), 8u);
}

TEST(HttpFraming, LineOfTheLargestSizeIsRead) {
    // The limit counts the line without its line feed, so a line of exactly kMaxRequestLineBytes
    // (131072) is accepted and 131073 bytes are consumed.
    std::string line = PaddedRequestLine(kMaxRequestLineBytes);
    ASSERT_EQ(line.size(), 131072u);
    MemoryIo io(line + "\n" + "tail");
    EXPECT_EQ(ReadRequestLine(io), line);
    EXPECT_EQ(io.Consumed(), 131073u);

    // The worker process accepts the same line and gets as far as the destination policy. There it
    // refuses the non-central host, so it exits with code 1 and an error header line.
    auto run = RunWorker(line + "\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, R"({"error":"Destination refused"})");
}

TEST(HttpFraming, OneByteMoreIsTooLarge) {
    // One byte over the limit means 131073 bytes are read without meeting a line feed. The reader
    // throws at that point and does not read on to the line feed.
    std::string line = PaddedRequestLine(kMaxRequestLineBytes + 1);
    MemoryIo io(line + "\n");
    EXPECT_EQ(ReadFailure(io), "Request too large");
    EXPECT_EQ(io.Consumed(), 131073u);  // stops at the byte too many

    // On a framing failure the worker writes only the error header line and no body.
    auto run = RunWorker(line + "\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, R"({"error":"Request too large"})");
    EXPECT_EQ(run.body, "");
}

TEST(HttpFraming, EndOfInputBeforeTheLineFeedIsIncomplete) {
    // Empty input, a cut-off object and 5000 blanks all end before any line feed. The last case
    // shows that staying under the size limit is not enough without the line feed.
    for (const std::string& input : {std::string(), std::string("{\"url\":\"x\""), std::string(5000, ' ')}) {
        MemoryIo io(input);
        EXPECT_EQ(ReadFailure(io), "Incomplete request");
        auto run = RunWorker(input);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.headerLine, R"({"error":"Incomplete request"})");
    }
}

TEST(HttpFraming, AnythingButARequestObjectIsInvalid) {
    // This URL would pass the destination policy, so each refusal below comes from the shape of
    // the request and not from the destination.
    const std::string url = "https://" + std::string(CentralHosts()[0]) + "/downloads/x";
    const std::string invalid[] = {
        "[]",
        "\"text\"",
        "1",
        "null",
        "{",
        "",
        "{\"url\":\"" + url + "\"}",                                    // no method
        "{\"method\":\"GET\"}",                                          // no url
        "{\"url\":1,\"method\":\"GET\"}",                                // url not text
        "{\"url\":\"" + url + "\",\"method\":[]}",                       // method not text
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"pin\":5}",        // pin not text
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"body\":{}}",      // body not text
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"proxy\":\"1\"}",  // proxy not Boolean
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"url\":\"" + url + "\"}",  // named twice
        "{\"url\":\"" + url + "\xFF\",\"method\":\"GET\"}",              // not UTF-8
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"range_from\":-1}",  // range before the file
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"range_from\":\"5\"}",  // range not a number
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"if_range\":\"\\\"v\\\"\"}",  // validator without range
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"range_from\":5,\"if_range\":\"a\\r\\nX: 1\"}",  // header injection
        "{\"url\":\"" + url + "\",\"method\":\"GET\",\"range_from\":5,\"if_range\":\"" + std::string(257, 'v') +
            "\"}",  // validator too long
    };
    // Every line fails both in the parser and in the worker. The worker reports the one message
    // "Invalid request", whichever rule failed.
    for (const auto& line : invalid) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseRequestLine(line).has_value());
        auto run = RunWorker(line + "\n");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.headerLine, R"({"error":"Invalid request"})");
    }
}

TEST(HttpFraming, ParsesMembersAndTreatsNullAsAbsent) {
    // Unknown members such as "x" are ignored. The body comes back as the Base64 text it was sent
    // as, without being decoded here.
    auto full = ParseRequestLine(R"({"url":"u","method":"POST","pin":"p","body":"Yg==","proxy":true,"x":1})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->url, "u");
    EXPECT_EQ(full->method, "POST");
    EXPECT_EQ(full->pin, "p");
    EXPECT_EQ(full->body, "Yg==");
    EXPECT_TRUE(full->proxy);

    // A null member counts as absent: text members become empty strings and proxy becomes false.
    auto bare = ParseRequestLine(R"({"url":"u","method":"GET","pin":null,"body":null,"proxy":null})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->pin, "");
    EXPECT_EQ(bare->body, "");
    EXPECT_FALSE(bare->proxy);
}

TEST(HttpFraming, ResumableRequestCarriesItsRangeAndGetsTheValidatorsBack) {
    // range_from is read as an unsigned number, and if_range is kept with its quotes. When
    // range_from is absent, the optional stays empty.
    auto resumed = ParseRequestLine(R"({"url":"u","method":"GET","range_from":1048576,"if_range":"\"3e8-1\""})");
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->rangeFrom, 1048576u);
    EXPECT_EQ(resumed->ifRange, "\"3e8-1\"");
    EXPECT_FALSE(ParseRequestLine(R"({"url":"u","method":"GET"})")->rangeFrom.has_value());

    ResponseHead head;
    head.status = 206;
    head.length = 10;
    head.resumable = true;
    head.contentRange = "bytes 5-14/15";
    head.etag = "\"f-1\"";
    head.lastModified = "Sun, 13 Dec 2026 10:00:00 GMT";
    // content_range, etag and last_modified follow certificate because resumable is set; the line
    // for head "none" below has none of them. Quotes inside values are escaped, and the line ends
    // with a line feed.
    EXPECT_EQ(ResponseHeaderLine(head),
              "{\"status\":206,\"content_type\":\"\",\"retry_after\":\"\",\"length\":10,\"certificate\":\"\","
              "\"content_range\":\"bytes 5-14/15\",\"etag\":\"\\\"f-1\\\"\",\"last_modified\":\"Sun, 13 Dec 2026 "
              "10:00:00 GMT\"}\n");
}

TEST(HttpFraming, HeaderLineIsTheAsciiJsonForm) {
    ResponseHead head;
    head.status = 200;
    head.contentType = "text/plain; name=\"\xC5\xBC\"";
    head.retryAfter = "120";
    // 5368709120 does not fit in 32 bits and must be written whole, so length has to be carried as
    // a 64-bit number.
    head.length = 5368709120LL;
    head.certificate = "MIIB/w==";
    EXPECT_EQ(ResponseHeaderLine(head),
              "{\"status\":200,\"content_type\":\"text/plain; name=\\\"\\u017C\\\"\",\"retry_after\":\"120\","
              "\"length\":5368709120,\"certificate\":\"MIIB/w==\"}\n");

    ResponseHead none;
    // A head with only the status set writes empty strings, length -1 and no resumable members.
    none.status = 204;
    EXPECT_EQ(ResponseHeaderLine(none),
              "{\"status\":204,\"content_type\":\"\",\"retry_after\":\"\",\"length\":-1,\"certificate\":\"\"}\n");
}

TEST(HttpFraming, ErrorLine) {
    EXPECT_EQ(ErrorLine("Destination refused"), "{\"error\":\"Destination refused\"}\n");
    // Control characters in the message, such as the tab here, are escaped as JSON so that the
    // error stays on one line.
    EXPECT_EQ(ErrorLine("Polaczenie\tprzerwane"), "{\"error\":\"Polaczenie\\tprzerwane\"}\n");
}

TEST(HttpFraming, RewritablePathIsRefusedBeforeAnyConnection) {
    // Nothing listens on these hosts: a refusal is the only possible answer.
    const std::string host = std::string(CentralHosts()[0]);
    // These are a plain dot-dot segment, percent-encoded dots, and an encoded backslash. The
    // worker must refuse each one before trying a connection.
    for (std::string path : {"/downloads/../installer_api.php", "/downloads/%2e%2e/installer_api.php",
                             "/downloads/..%5Cinstaller_api.php"}) {
        auto run = RunWorker(Json{{"url", "https://" + host + path}, {"method", "GET"}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.headerLine, R"({"error":"Destination refused"})");
    }
}

TEST(HttpFraming, ClosedOutputStillEndsWithExitCodeOne) {
    // With output closed, no header line can be read back, yet the worker still exits with code 1
    // for the invalid request.
    auto run = test::RunWorker(std::string("[]\n"), {}, 0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.headerLine, "");
}

}  // namespace
}  // namespace korvane::net
