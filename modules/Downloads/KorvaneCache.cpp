#include "modules/Downloads/KorvaneCache.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "platform/StreamFile.h"

#include <array>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChangedRelease = "Zmienione istniejace wydanie; nie nadpisano go.";

std::optional<std::uint64_t> EntrySize(const Json& entry) {
    if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_integer()) return std::nullopt;
    if (entry["size"].is_number_unsigned()) return entry["size"].get<std::uint64_t>();
    const auto size = entry["size"].get<std::int64_t>();
    if (size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

fs::path CacheRoot(const fs::path& cache) { return fs::absolute(cache).lexically_normal(); }

// Verification reads a file through the descriptor it opened, so a link in
// the cache would let a verified name stand for other bytes. The cache path
// holds none, from the file up to the root.
void RefuseLinks(const fs::path& path) {
    if (platform::FirstSymlinkInChain(path)) {
        throw SetupError("Niedozwolone dowiazanie w sciezce cache: " + path.string() + ".");
    }
}

bool Matches(const platform::FileDigest& digest, const Json& entry) {
    const std::optional<std::uint64_t> size = EntrySize(entry);
    return size && digest.size == *size && digest.sha256 == JsonString(entry, "sha256");
}

// Anything at all at the path, a dangling link included.
bool Occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class FileSink : public KorvaneDownloadSink {
public:
    explicit FileSink(platform::StreamFile& file) : file_(file) {}
    void Reset() override { file_.Truncate(); }
    void Write(std::span<const std::uint8_t> data) override { file_.Write(data); }
    std::uint64_t Size() const override { return file_.Size(); }

private:
    platform::StreamFile& file_;
};

// The temporary file and its removal, whatever happens.
class TemporaryDownload {
public:
    explicit TemporaryDownload(const fs::path& root) {
        for (int tries = 0; tries < 3 && !file_; ++tries) {
            std::array<std::uint8_t, 16> random{};
            platform::RandomBytes(random);
            path_ = root / (".download-" + HexLower(random) + ".part");
            file_ = platform::StreamFile::CreateExclusive(path_);
        }
        if (!file_) throw SetupError("Nie utworzono pliku tymczasowego pobierania w " + root.string() + ".");
    }
    ~TemporaryDownload() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TemporaryDownload(const TemporaryDownload&) = delete;
    TemporaryDownload& operator=(const TemporaryDownload&) = delete;

    platform::StreamFile& File() { return *file_; }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    std::optional<platform::StreamFile> file_;
};

}  // namespace

bool TestKorvaneArtifact(const fs::path& path, const Json& entry) {
    const std::optional<platform::FileDigest> digest = platform::DigestRegularFile(path);
    return digest && Matches(*digest, entry);
}

fs::path KorvaneArtifactPath(const fs::path& cache, const Json& entry) {
    const fs::path root = CacheRoot(cache);
    const std::string file = JsonString(entry, "file");
    const std::string name = file.substr(file.find_last_of('/') + 1);
    const fs::path path = (root / "sha256" / JsonString(entry, "sha256") / name).lexically_normal();
    const std::string prefix = root.string() + (root.string().ends_with('/') ? "" : "/");
    if (name.empty() || !StartsWithIgnoreAsciiCase(path.string(), prefix) || path.filename() != name) {
        throw SetupError("Sciezka poza cache.");
    }
    return path;
}

fs::path StoreKorvaneArtifact(const fs::path& cache, const Json& entry,
                              const std::function<void(KorvaneDownloadSink&)>& download) {
    const fs::path root = CacheRoot(cache);
    const fs::path target = KorvaneArtifactPath(root, entry);
    // A link as the file itself is a changed file (below).
    RefuseLinks(target.parent_path());
    if (Occupied(target)) {
        if (TestKorvaneArtifact(target, entry)) return target;
        throw SetupError(std::string(kChangedRelease));
    }

    platform::CreateDirectoriesNoLinks(root);
    TemporaryDownload temporary(root);
    FileSink sink(temporary.File());
    download(sink);
    platform::StreamFile& file = temporary.File();
    file.Sync();
    // The bytes verified are the bytes written, read through the descriptor
    // that is then moved into place, whatever happened to the name.
    if (!Matches({file.Size(), file.Sha256Hex()}, entry)) {
        throw SetupError("Niezgodny SHA-256; instalacja zablokowana.");
    }

    // The package's folder appears only for a verified file.
    platform::CreateDirectoriesNoLinks(target.parent_path());
    RefuseLinks(target.parent_path());
    if (file.PublishNoReplace(target)) return target;
    // Another process was faster: its file is as good as ours if it verifies.
    if (TestKorvaneArtifact(target, entry)) return target;
    throw SetupError(std::string(kChangedRelease));
}

}  // namespace korvane
