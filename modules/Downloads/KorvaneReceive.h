#pragma once
// One resource from the download area, bounded and retried: at most three
// attempts within 15 minutes, a 30-second bound on the response header and
// on every read, pauses that honour Retry-After, and the body streamed into
// the destination in 65,536-byte blocks.
#include "modules/Downloads/KorvaneNetwork.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::chrono::milliseconds kKorvaneDownloadBudget{900'000};
inline constexpr std::chrono::milliseconds kKorvaneDownloadStall{30'000};
inline constexpr int kKorvaneDownloadAttempts = 3;

// Where kept bytes of a download end and the server's validator (ETag or
// Last-Modified) they came with.
struct KorvaneResumePoint {
    std::uint64_t offset = 0;
    std::string validator;
};

// Where a download goes. An attempt either continues the bytes the sink
// kept (a 206 answer whose Content-Range starts exactly there) or empties it
// and starts from zero.
class KorvaneDownloadSink {
public:
    virtual ~KorvaneDownloadSink() = default;
    virtual void Reset() = 0;
    virtual void Write(std::span<const std::uint8_t> data) = 0;
    virtual std::uint64_t Size() const = 0;

    // A sink that keeps bytes across attempts (and runs) says so; only then
    // are ranges asked for and validators read.
    virtual bool Resumable() const { return false; }
    // Where the download of url continues; nothing: from the start.
    virtual std::optional<KorvaneResumePoint> ResumePoint(const std::string& /*url*/) { return std::nullopt; }
    // The sink was emptied for a whole answer of url that carries this
    // validator (empty: none usable, the bytes cannot be continued).
    virtual void Begin(const std::string& /*url*/, const std::string& /*validator*/) {}
    // The attempt broke off: keep what arrived for the next one.
    virtual void Keep() {}
};

// A small resource (a manifest) kept in memory.
class KorvaneMemorySink : public KorvaneDownloadSink {
public:
    void Reset() override { data_.clear(); }
    void Write(std::span<const std::uint8_t> data) override {
        data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    std::uint64_t Size() const override { return data_.size(); }
    const std::string& Data() const { return data_; }

private:
    std::string data_;
};

// "bytes first-last/total" of a 206 answer; nothing for anything else
// (another unit, "*", a missing total, numbers out of order or too large).
struct KorvaneContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<KorvaneContentRange> ParseKorvaneContentRange(std::string_view text);

// Receive-KorvaneDownload: GET url into sink, never more than maxBytes, and
// exactly expectedSize bytes when that is not 0. Failures are SetupError;
// a refused status carries it under "KorvaneHttpStatus". A resumable sink
// is continued with Range and If-Range where it stopped, within this call
// and from an earlier run; only a matching 206 continues it.

void ReceiveKorvaneDownload(KorvaneNetwork& network, const std::string& url, KorvaneDownloadSink& sink,
                            std::uint64_t maxBytes, std::uint64_t expectedSize = 0);

}  // namespace korvane
