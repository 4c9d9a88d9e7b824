#pragma once
// A package download that survives a broken connection and a later run: the
// bytes so far stay in the cache root under ".download-{32 hex}.part" (the
// first 32 digits of the package's SHA-256, never the package's own name)
// with a state record beside it (".state"). The record says which download
// the bytes belong to and what they hash to; a record that does not match
// its file is thrown away with the file. Nothing here is trusted for the
// package itself: the final SHA-256 over the whole file decides.
#include "modules/Downloads/KorvaneReceive.h"
#include "common/Sha256.h"
#include "platform/StreamFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct KorvanePartialRecord {
    std::string url;
    std::uint64_t size = 0;       // the whole file, from the manifest
    std::string sha256;           // the whole file, from the manifest
    std::uint64_t written = 0;    // bytes kept
    std::string validator;        // ETag or Last-Modified they came with
    std::string sha256SoFar;      // SHA-256 of the bytes kept
};

// At most this long on disk; anything longer is not a record of ours.
inline constexpr std::size_t kKorvaneMaxPartialRecord = 4096;

// Nothing unless the text is a record of this shape: schema 1, an http(s)
// URL, sizes with 0 < written < size, 64 lower-case hex digits for both
// hashes, a printable validator of at most 256 bytes.
std::optional<KorvanePartialRecord> ParseKorvanePartialRecord(std::string_view text);
std::string WriteKorvanePartialRecord(const KorvanePartialRecord& record);

// The download of one package into the cache root. Another download of the
// same package (another process) holds the kept file locked; this one then
// writes a temporary file of its own that is never kept.
class KorvanePartialDownload final : public KorvaneDownloadSink {
public:
    KorvanePartialDownload(const std::filesystem::path& root, std::string sha256, std::uint64_t size);
    // Removes the file and its record unless they are worth keeping.
    ~KorvanePartialDownload() override;
    KorvanePartialDownload(const KorvanePartialDownload&) = delete;
    KorvanePartialDownload& operator=(const KorvanePartialDownload&) = delete;

    void Reset() override;
    void Write(std::span<const std::uint8_t> data) override;
    std::uint64_t Size() const override { return file_->Size(); }
    bool Resumable() const override { return keepable_; }
    std::optional<KorvaneResumePoint> ResumePoint(const std::string& url) override;
    void Begin(const std::string& url, const std::string& validator) override;
    void Keep() override;

    platform::StreamFile& File() { return *file_; }
    // Bytes of an earlier attempt or run are part of the file.
    bool Continued() const { return continued_; }
    // Bytes kept from an earlier run when this download began.
    std::uint64_t Adopted() const { return adopted_; }
    // The file left under its own name (published): only the record goes.
    void Published();

private:
    void Adopt();

    std::filesystem::path part_;
    std::filesystem::path record_;
    std::string sha256_;
    std::uint64_t size_ = 0;
    bool keepable_ = false;   // the fixed name, locked by us
    bool recorded_ = false;   // the record on disk describes (a prefix of) the file
    bool continued_ = false;
    bool published_ = false;
    std::uint64_t adopted_ = 0;
    std::uint64_t sinceCheckpoint_ = 0;
    std::string url_;
    std::string validator_;
    Sha256 hash_;
    std::optional<platform::StreamFile> file_;
};

}  // namespace korvane
