#include "modules/Downloads/KorvaneCache.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvanePartialDownload.h"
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

bool Verified(platform::StreamFile& file, const Json& entry) {
    file.Sync();
    return Matches({file.Size(), file.Sha256Hex()}, entry);
}

// Anything at all at the path, a dangling link included.
bool Occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

bool TestKorvaneArtifact(const fs::path& path, const Json& entry) {
    const std::optional<platform::FileDigest> digest = platform::DigestRegularFile(path);
    return digest && Matches(*digest, entry);
}

bool TestKorvaneArtifactDigest(const platform::FileDigest& digest, const Json& entry) { return Matches(digest, entry); }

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
    KorvanePartialDownload partial(root, JsonString(entry, "sha256"), EntrySize(entry).value_or(0));
    download(partial);
    // The bytes verified are the bytes written, read through the descriptor
    // that is then moved into place, whatever happened to the name.
    if (!Verified(partial.File(), entry) && partial.Continued()) {
        // Kept bytes may be what spoiled it: once more, all from the server.
        partial.Reset();
        download(partial);
    }
    if (!Verified(partial.File(), entry)) {
        partial.Reset();
        throw SetupError("Niezgodny SHA-256; instalacja zablokowana.");
    }
    platform::StreamFile& file = partial.File();

    // The package's folder appears only for a verified file.
    platform::CreateDirectoriesNoLinks(target.parent_path());
    RefuseLinks(target.parent_path());
    if (file.PublishNoReplace(target)) {
        partial.Published();
        return target;
    }
    // Another process was faster: its file is as good as ours if it verifies.
    partial.Reset();
    if (TestKorvaneArtifact(target, entry)) return target;
    throw SetupError(std::string(kChangedRelease));
}

}  // namespace korvane
