/*
 * Tests ReceiveKorvaneDownload against a scripted fake transport and a fake clock. It covers which
 * HTTP statuses and transport failures are retried, with up to three attempts and pauses of 1 s
 * and 2 s plus 123 ms. It also covers how Retry-After lengthens a pause or ends the download, the
 * 30 s header and read limits inside a fifteen-minute budget for the whole download, size limits,
 * and resuming a broken download on a sink that keeps its bytes. The last two tests check the
 * Content-Range and Retry-After parsers on their own. The fixture's network and transport share
 * one FakeTiming, so the pauses, read limits and wall time seen by both agree.
 */
#include "DownloadsTestSupport.h"

#include "common/Errors.h"
#include "modules/Downloads/KorvaneReceive.h"
#include "modules/Downloads/KorvaneRetryAfter.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::FakeReply;

// The refusal messages quote this URL's path, without the scheme and host.
constexpr const char* kUrl = "https://central.example/downloads/releases/0.9.8/KorvaneSRV/KorvaneSRV-0.9.8-win32.zip";

class Receive : public ::testing::Test {
protected:
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    KorvaneNetwork network{transport, timing, timing.Jitter()};
    KorvaneMemorySink sink;

    // The failure of a download, or an empty error when it succeeded.
    std::optional<SetupError> Fails(std::uint64_t maxBytes = 1 << 20, std::uint64_t expected = 0) {
        // maxBytes defaults to 1 MiB (1 << 20). An expected size of 0 is used by the tests that
        // accept a body of any length, while the 100/100 calls test both limits.
        try {
            ReceiveKorvaneDownload(network, kUrl, sink, maxBytes, expected);
        } catch (const SetupError& error) {
            return error;
        }
        return std::nullopt;
    }
};

// A reply with the given status and a short body; retryAfter stays empty unless a test sets the
// header.
FakeReply Status(int status, std::string retryAfter = {}) {
    return FakeReply{.status = status, .body = "busy", .retryAfter = std::move(retryAfter)};
}

FakeReply Ok(std::string body) { return FakeReply{.status = 200, .body = std::move(body)}; }

TEST_F(Receive, ServiceUnavailableTwiceThenSavedAfterOneAndTwoSeconds) {
    transport.Script({Status(503), Status(503), Ok("package")});
    EXPECT_FALSE(Fails());
    EXPECT_EQ(sink.Data(), "package");
    // Each pause is the base wait plus 123 ms: 1000 + 123, then 2000 + 123.
    // ShortRetryAfterLengthensThePause shows the same 123 ms added to a 7 s header.
    EXPECT_EQ(timing.Pauses(), (std::vector<milliseconds>{1123ms, 2123ms}));
    for (const auto& request : transport.Requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.proxy) << "public downloads use the system proxy";
        // An empty pin means no certificate pinning is asked for these public downloads.
        EXPECT_TRUE(request.pin.empty());
    }
}

TEST_F(Receive, RetryableStatusesAreRetriedOthersAreNot) {
    // Each status gets its own timing, transport and network, so the request counts start from
    // zero for every status.
    for (int status : {408, 429, 500, 502, 503, 504}) {
        test::FakeTiming t;
        test::FakeTransport tr{t};
        KorvaneNetwork n{tr, t, t.Jitter()};
        tr.Script({Status(status), Ok("x")});
        KorvaneMemorySink s;
        EXPECT_NO_THROW(ReceiveKorvaneDownload(n, kUrl, s, 100)) << status;
        // Two requests are made: the scripted failure, then the OK that follows it.
        EXPECT_EQ(tr.Requests().size(), 2u) << status;
    }
    for (int status : {301, 400, 403, 404, 501}) {
        test::FakeTiming t;
        test::FakeTransport tr{t};
        KorvaneNetwork n{tr, t, t.Jitter()};
        tr.Script({Status(status), Ok("x")});
        KorvaneMemorySink s;
        try {
            ReceiveKorvaneDownload(n, kUrl, s, 100);
            ADD_FAILURE() << status << " accepted";
        } catch (const SetupError& error) {
            EXPECT_EQ(error.what(), "Pobieranie niedostepne: HTTP " + std::to_string(status) +
                                        ". Plik: /downloads/releases/0.9.8/KorvaneSRV/KorvaneSRV-0.9.8-win32.zip");
            // The refusal carries the status as data as well as naming it in the message.
            EXPECT_EQ(error.Data()["KorvaneHttpStatus"], status);
        }
        // The refusal is not retried: the scripted OK after it is never requested.
        EXPECT_EQ(tr.Requests().size(), 1u) << status;
    }
}

TEST_F(Receive, ThirdFailureIsPassedOnWithItsStatus) {
    // Only a 503 is scripted, yet three requests are made, so the fake keeps answering with it.
    // The third failure ends the download after two pauses.
    transport.Script({Status(503)});
    auto error = Fails();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Data()["KorvaneHttpStatus"], 503);
    EXPECT_EQ(transport.Requests().size(), 3u);
    EXPECT_EQ(timing.Pauses().size(), 2u);
}

TEST_F(Receive, LongRetryAfterStopsAtOnceAndNamesTheWait) {
    transport.Script({Status(503, "120"), Ok("x")});
    auto error = Fails();
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(),
                 "Serwer centralny jest zajety. Ponow pobieranie nie wczesniej niz za 120 s. Zachowano dotychczasowe "
                 "dane.");
    // A 120 s Retry-After ends the download after one request, with no pause and a message naming
    // the 120 s.
    EXPECT_EQ(transport.Requests().size(), 1u);
    EXPECT_TRUE(timing.Pauses().empty());
}

TEST_F(Receive, RetryAfterAsDateIsRoundedUpToSeconds) {
    // 45.2 s ahead of the fake clock.
    timing.SetWallTime({timing.Now().utc + 800ms, {}});
    transport.Script({Status(429, "Sat, 10 Oct 2026 00:00:46 GMT"), Ok("x")});
    // The wait is rounded up: 45.2 s becomes 46 s in the message, not 45.
    auto error = Fails();
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(),
                 "Serwer centralny jest zajety. Ponow pobieranie nie wczesniej niz za 46 s. Zachowano dotychczasowe "
                 "dane.");
}

TEST_F(Receive, ShortRetryAfterLengthensThePause) {
    transport.Script({Status(503, "7"), Ok("x")});
    EXPECT_FALSE(Fails());
    // The 7 s header replaces the 1 s first pause, and the same 123 ms is added to it.
    EXPECT_EQ(timing.Pauses(), (std::vector<milliseconds>{7123ms}));
}

TEST_F(Receive, RetryAfterOnARefusedStatusChangesNothing) {
    // A Retry-After on a 404 does not turn the refusal into a busy wait; the error stays the HTTP
    // 404 one.
    transport.Script({Status(404, "120")});
    auto error = Fails();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Data()["KorvaneHttpStatus"], 404);
    EXPECT_NE(std::string(error->what()).find("HTTP 404"), std::string::npos);
}

TEST_F(Receive, TransportFailureIsRetried) {
    // A send failure, which has no status, is retried like a retryable status.
    transport.Script({FakeReply{.sendFailure = "KorvaneSETUP: Destination refused"}, Ok("x")});
    EXPECT_FALSE(Fails());
    EXPECT_EQ(transport.Requests().size(), 2u);
}

TEST_F(Receive, EveryAttemptStartsFromAnEmptyDestination) {
    // The broken first attempt writes partial bytes, and the sink is reset before the retry, so
    // only "whole" remains.
    transport.Script({FakeReply{.body = "partial-partial", .brokenAtEnd = true}, Ok("whole")});
    EXPECT_FALSE(Fails());
    EXPECT_EQ(sink.Data(), "whole");
}

TEST_F(Receive, StalledReadIsAbandonedAfterThirtySecondsAndRetried) {
    // The reply stalls after three bytes. The read limit recorded is 30 s, and exactly one pause
    // separates the two attempts.
    transport.Script({FakeReply{.body = "abcdef", .stallAfter = 3}, Ok("abcdef")});
    EXPECT_FALSE(Fails());
    EXPECT_EQ(sink.Data(), "abcdef");
    const auto reads = transport.ReadTimeouts();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), 30s);
    EXPECT_EQ(timing.Pauses().size(), 1u);
}

TEST_F(Receive, StallOnEveryAttemptGivesTheStallMessage) {
    // stallAfter 0 stalls before any byte arrives; the single scripted reply answers all three
    // requests.
    transport.Script({FakeReply{.body = "abcdef", .stallAfter = 0}});
    auto error = Fails();
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Przerwa w odbieraniu pliku. Sprawdz polaczenie i ponow probe.");
    EXPECT_EQ(transport.Requests().size(), 3u);
}

TEST_F(Receive, HeaderWaitIsBoundedByThirtySeconds) {
    transport.Script({FakeReply{.headerTimeout = true}, Ok("x")});
    EXPECT_FALSE(Fails());
    EXPECT_EQ(transport.HeaderTimeouts().front(), 30s);
}

TEST_F(Receive, TheWholeDownloadHasFifteenMinutes) {
    // Each read takes five minutes: the body is still arriving when the
    // budget runs out, and no pause would fit anymore.
    transport.Script({FakeReply{.body = std::string(300000, 'x'), .perRead = 5min}});
    // Traced: 300000 bytes need five 64 KiB reads (4 × 65536 = 262144 is not enough). At 5 min
    // each, five reads would take 25 min, more than the 15 min available, so the first attempt
    // runs out with no pause and no second request.
    auto error = Fails(1 << 20);
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Przekroczono czas pobierania. Ponow probe.");
    EXPECT_EQ(transport.Requests().size(), 1u);
    EXPECT_TRUE(timing.Pauses().empty());
}

TEST_F(Receive, ReadsNeverWaitPastTheBudget) {
    // Traced: the budget of 15 min is 900 s. The first read may wait up to 30 s but takes 890 s,
    // leaving 10 s, so the second read may wait only 10 s.
    transport.Script({FakeReply{.body = std::string(200000, 'x'), .perRead = 14min + 50s}});
    auto error = Fails(1 << 20);
    ASSERT_TRUE(error);
    const auto reads = transport.ReadTimeouts();
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[0], 30s);
    EXPECT_EQ(reads[1], 10s) << "the smaller of 30 s and what is left";
}

TEST_F(Receive, NoRetryWhenThePauseWouldOutlastTheBudget) {
    // 899.5 s used by the time the first attempt fails.
    transport.handler = [&](const HttpRequest&) {
        // After this 503 only 0.5 s of the 900 s remains, which is less than the first pause of
        // about 1.1 s, so no retry is made.
        timing.Advance(899500ms);
        return Status(503);
    };
    auto error = Fails();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Data()["KorvaneHttpStatus"], 503);
    EXPECT_EQ(transport.Requests().size(), 1u);
    EXPECT_TRUE(timing.Pauses().empty());
}

TEST_F(Receive, OneByteOverTheLimitFailsWithoutRetry) {
    // 101 bytes against a limit of 100 fails while the body is read, and a size failure is not
    // retried.
    transport.Script({Ok(std::string(101, 'x'))});
    auto error = Fails(100, 100);
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Rozmiar pobranego pliku przekracza limit.");
    EXPECT_EQ(transport.Requests().size(), 1u);
}

TEST_F(Receive, DeclaredLengthOverTheLimitFailsBeforeTheBody) {
    // The declared Content-Length of 101 already exceeds 100, so no body read is made and nothing
    // reaches the sink.
    transport.Script({FakeReply{.body = std::string(101, 'x'), .length = 101}});
    auto error = Fails(100, 100);
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Rozmiar pobranego pliku przekracza limit.");
    EXPECT_TRUE(transport.ReadTimeouts().empty());
    EXPECT_EQ(sink.Size(), 0u);
}

TEST_F(Receive, ShortBodyFailsWithoutRetry) {
    // 99 bytes arrive where 100 were expected. This is a short body, and it is not retried.
    transport.Script({Ok(std::string(99, 'x'))});
    auto error = Fails(100, 100);
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Polaczenie zamknieto przed pobraniem calego pliku.");
    EXPECT_EQ(transport.Requests().size(), 1u);
}

TEST_F(Receive, BodyIsReadInBlocksOf64KiB) {
    transport.Script({Ok(std::string(200000, 'x'))});
    EXPECT_FALSE(Fails());
    // The largest single read asked for is 65536 bytes, although the body is 200000 bytes.
    EXPECT_EQ(transport.LargestRead(), 65536u);
    EXPECT_EQ(sink.Size(), 200000u);
}

// Keeps its bytes across attempts, as the cache's kept download does.
class KeepingSink : public KorvaneDownloadSink {
public:
    // url and validator are set by Begin. Reset clears data and validator but keeps url.
    std::string data, url, validator;
    void Reset() override {
        data.clear();
        validator.clear();
    }
    void Write(std::span<const std::uint8_t> bytes) override {
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::uint64_t Size() const override { return data.size(); }
    bool Resumable() const override { return true; }
    // A resume point exists only when bytes are kept, a validator is set and the same URL is asked
    // again; its offset is the kept length.
    std::optional<KorvaneResumePoint> ResumePoint(const std::string& asked) override {
        if (data.empty() || validator.empty() || asked != url) return std::nullopt;
        return KorvaneResumePoint{data.size(), validator};
    }
    void Begin(const std::string& began, const std::string& with) override {
        url = began;
        validator = with;
    }
};

TEST_F(Receive, BrokenDownloadContinuesOnlyWithAMatchingPartialAnswer) {
    const std::string whole = "abcdefghij";
    // The first attempt stops after 4 of the 10 bytes with a strong ETag, leaving "abcd" kept, so
    // the retry can ask for a range from 4.
    const FakeReply broken{.body = whole, .stallAfter = 4, .etag = "\"v1\""};
    const FakeReply fresh{.body = whole, .etag = "\"v1\""};
    struct Case {
        const char* name;
        FakeReply first, second;
        std::vector<std::uint64_t> rangesAsked;  // per request, 0: from the start
    };
    const Case cases[] = {
        {"206 from where it stopped", broken,
         FakeReply{.status = 206, .body = "efghij", .contentRange = "bytes 4-9/10", .etag = "\"v1\""}, {0, 4}},
        {"206 from another byte starts again", broken,
         FakeReply{.status = 206, .body = "fghij", .contentRange = "bytes 5-9/10"}, {0, 4, 0}},
        {"206 of another file size starts again", broken,
         FakeReply{.status = 206, .body = "efghijk", .contentRange = "bytes 4-10/11"}, {0, 4, 0}},
        {"416 starts again", broken, FakeReply{.status = 416}, {0, 4, 0}},
        {"200 to a range is the whole file", broken, fresh, {0, 4}},
        {"weak validator is not continued", FakeReply{.body = whole, .stallAfter = 4, .etag = "W/\"v1\""}, fresh,
         {0, 0}},
        {"Last-Modified serves when there is no ETag",
         FakeReply{.body = whole, .stallAfter = 4, .lastModified = "Sun, 13 Dec 2026 10:00:00 GMT"},
         FakeReply{.status = 206, .body = "efghij", .contentRange = "bytes 4-9/10"}, {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport fake(timing);
        KorvaneNetwork net{fake, timing, timing.Jitter()};
        // The third reply, a fresh whole 200, serves the restart from 0 in the cases that reject
        // the 206 or the 416.
        fake.Script({c.first, c.second, fresh});
        KeepingSink keeping;
        ReceiveKorvaneDownload(net, kUrl, keeping, 100, whole.size());
        EXPECT_EQ(keeping.data, whole);
        const auto requests = fake.Requests();
        ASSERT_EQ(requests.size(), c.rangesAsked.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // value_or(99) makes a missing range fail this check, so with this resumable sink
            // every request carries an explicit range, even one from the start.
            EXPECT_EQ(requests[i].rangeFrom.value_or(99), c.rangesAsked[i]) << "request " << i;
        }
        if (c.rangesAsked[1] == 4) {
            // A resumed request sends the validator as If-Range: the ETag, or Last-Modified when
            // the first reply had no ETag.
            EXPECT_EQ(requests[1].ifRange, c.first.etag.empty() ? c.first.lastModified : c.first.etag);
        }
    }
}

TEST_F(Receive, UnaskedPartialAnswerIsRefused) {
    transport.Script({FakeReply{.status = 206, .body = "fghij", .contentRange = "bytes 5-9/10"}});
    auto error = Fails();
    ASSERT_TRUE(error);
    // value with a default reads a missing status as 0 instead of failing the lookup.
    EXPECT_EQ(error->Data().value("KorvaneHttpStatus", 0), 206);
    EXPECT_FALSE(transport.Requests().front().rangeFrom) << "a manifest asks for no range";
}

TEST(ContentRange, OnlyOrderedByteRangesWithATotal) {
    // Only the form bytes first-last/total with first ≤ last < total is accepted. For example,
    // 9-9/10 passes, 4-10/10 fails because 10 is not below the total, and a first number too large
    // to hold fails.
    const std::pair<const char*, bool> cases[] = {
        {"bytes 0-9/10", true},       {"bytes 4-9/10", true},   {"bytes 9-9/10", true},
        {"bytes 4-10/10", false},     {"bytes 5-4/10", false},  {"bytes */10", false},
        {"bytes 4-9/*", false},       {"items 4-9/10", false},  {"bytes 4-9", false},
        {"bytes -4-9/10", false},     {"bytes 4 -9/10", false}, {"bytes 99999999999999999999-1/2", false},
    };
    for (const auto& [text, accepted] : cases) EXPECT_EQ(ParseKorvaneContentRange(text).has_value(), accepted) << text;
}

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
    using namespace std::chrono;
    // The fixed now is 06 Nov 1994 08:49:07, so each 08:49:37 date below is 30 s away and 08:00:00
    // is already past, giving 0.
    const system_clock::time_point now = sys_days{year{1994} / 11 / 6} + 8h + 49min + 7s;
    struct Case {
        const char* value;
        std::optional<milliseconds> wait;
    } cases[] = {
        {"120", 120s},
        {" 5 ", 5s},
        {"0", 0s},
        {"99999999999999999999999", seconds(1'000'000'000)},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},
        {"Sun Nov  6 08:49:37 1994", 30s},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        // Years the clock's nanosecond ticks cannot hold.
        {"Wed, 21 Oct 0622 07:28:00 GMT", 0s},
        {"Sat, 01 Jan 0000 00:00:00 GMT", 0s},
        {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(1'000'000'000)},
        {"Fri Dec 31 23:59:59 9999", seconds(1'000'000'000)},
        {"Sun, 06 Nov 1994 08:49:37 GMT\xff", std::nullopt},
        {"120\xff", std::nullopt},
    };
    // Numbers too large and dates beyond the clock's range come back capped at 1,000,000,000 s,
    // while dates far in the past come back as 0. Any stray byte after an otherwise valid value
    // makes the value unreadable.
    for (const auto& c : cases) EXPECT_EQ(ParseKorvaneRetryAfter(c.value, now), c.wait) << c.value;
}

}  // namespace
}  // namespace korvane
