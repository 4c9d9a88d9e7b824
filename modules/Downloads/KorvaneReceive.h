#pragma once
// One resource from the download area, bounded and retried: at most three
// attempts within 15 minutes, a 30-second bound on the response header and
// on every read, pauses that honour Retry-After, and the body streamed into
// the destination in 65,536-byte blocks.
#include "modules/Downloads/KorvaneNetwork.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace korvane {

inline constexpr std::chrono::milliseconds kKorvaneDownloadBudget{900'000};
inline constexpr std::chrono::milliseconds kKorvaneDownloadStall{30'000};
inline constexpr int kKorvaneDownloadAttempts = 3;

// Where a download goes. Each attempt starts by emptying it.
class KorvaneDownloadSink {
public:
    virtual ~KorvaneDownloadSink() = default;
    virtual void Reset() = 0;
    virtual void Write(std::span<const std::uint8_t> data) = 0;
    virtual std::uint64_t Size() const = 0;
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

// Receive-KorvaneDownload: GET url into sink, never more than maxBytes, and
// exactly expectedSize bytes when that is not 0. Failures are SetupError;
// a refused status carries it under "KorvaneHttpStatus".
void ReceiveKorvaneDownload(KorvaneNetwork& network, const std::string& url, KorvaneDownloadSink& sink,
                            std::uint64_t maxBytes, std::uint64_t expectedSize = 0);

}  // namespace korvane
