#pragma once
// Stand-ins for the download tests: a clock that moves only when told, a
// transport that answers from a script, and a central platform that serves
// releases built in memory.
#include "common/Json.h"
#include "modules/Downloads/KorvaneNetwork.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// A manual clock (2026-10-10 00:00 UTC) and a fixed retry jitter.
class FakeTiming : public platform::ManualClock {
public:
    std::chrono::milliseconds jitter{123};
    std::function<std::chrono::milliseconds()> Jitter() {
        return [this] { return jitter; };
    }
};

// One scripted answer. Time passes on the fake clock only where it says so.
struct FakeReply {
    int status = 200;
    std::string body;
    std::string retryAfter;
    std::int64_t length = -1;
    std::optional<std::string> sendFailure;  // the transport fails (EKorvaneHttpRequest)
    bool headerTimeout = false;              // no header within the time-out
    std::optional<std::size_t> stallAfter;   // the body stops after this many bytes
    bool brokenAtEnd = false;                // the worker did not end cleanly
    std::chrono::milliseconds perRead{0};    // time each body read takes
    std::function<void()> onEnd;             // runs when the whole body was read
    std::string certificate;                 // the pinned server's certificate header
    std::string contentRange;                // of a 206
    std::string etag;
    std::string lastModified;
};

class FakeTransport : public KorvaneTransport {
public:
    explicit FakeTransport(FakeTiming& timing) : timing_(timing) {}

    // Answers in order; the last one repeats.
    void Script(std::vector<FakeReply> replies);
    std::function<FakeReply(const HttpRequest&)> handler;

    HttpResponse Send(const HttpRequest& request, std::chrono::milliseconds timeout) override;

    std::vector<HttpRequest> Requests() const;
    std::vector<std::chrono::milliseconds> HeaderTimeouts() const;
    std::vector<std::chrono::milliseconds> ReadTimeouts() const;
    std::size_t LargestRead() const;
    void RecordRead(std::chrono::milliseconds timeout, std::size_t size);

private:
    FakeTiming& timing_;
    mutable std::mutex mutex_;
    std::vector<FakeReply> script_;
    std::size_t next_ = 0;
    std::vector<HttpRequest> requests_;
    std::vector<std::chrono::milliseconds> headerTimeouts_;
    std::vector<std::chrono::milliseconds> readTimeouts_;
    std::size_t largestRead_ = 0;
};

// Passes every request on and counts the body bytes that arrive (the bytes
// a resumed download fetched), keeping what was asked and answered.
class CountingTransport : public KorvaneTransport {
public:
    explicit CountingTransport(KorvaneTransport& inner) : inner_(inner) {}
    HttpResponse Send(const HttpRequest& request, std::chrono::milliseconds timeout) override;
    void Clear();

    std::vector<HttpRequest> requests;
    std::vector<int> statuses;
    std::atomic<std::uint64_t> bytes{0};

private:
    KorvaneTransport& inner_;
};

// Bytes of a package that verify against the entry MakeManifest writes.
std::string PackageBytes(const std::string& id, const std::string& version);

struct ManifestOptions {
    std::string version = "0.9.8";
    std::string channel = "stable";
    std::string profile;       // empty: none
    bool office = true;        // a school_office catalogue (0.9.5 and later)
    bool officeListsOffice = true;  // "teaching": the catalogue lists KorvaneOffice
    bool currentOnly = false;
};

// A valid manifest: the required package set of its version and profile,
// each entry pointing at PackageBytes, with a VPS requirement.
Json MakeManifest(const ManifestOptions& options = {});
Json PackageEntry(const std::string& id, const std::string& version, const std::string& fileName = {});
// Points every group of a manifest that lists `id` (the components and the
// office catalogue) at this package file, its bytes and its build.
void SetManifestPackage(Json& manifest, const std::string& id, const std::string& file, const std::string& zip,
                        unsigned build);

// A central platform in memory: files below the origin, and the installer
// API's compatibility action echoing what was asked.
class FakeCentral {
public:
    std::map<std::string, std::string> files;  // path below the origin -> bytes
    std::string compatibilityCode;             // non-empty: answer 409 with this code
    int compatibilityCalls = 0;

    // Publishes the manifest at path and every package it names.
    void Publish(const std::string& path, const Json& manifest);
    FakeReply Answer(const HttpRequest& request);
};

}  // namespace korvane::test
