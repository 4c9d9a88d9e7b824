#pragma once
// The artifact cache: cache root / "sha256" / package sha256 / file name.
// A cached file is immutable and appears only once verified: downloads go
// to a ".download-{32 hex}.part" file in the cache root, which is checked by
// size and SHA-256 and then renamed without replacing anything. A download
// that breaks keeps that file for the next attempt or run
// (KorvanePartialDownload.h).
#include "common/Json.h"
#include "modules/Downloads/KorvaneReceive.h"
#include "platform/StreamFile.h"

#include <filesystem>
#include <functional>

namespace korvane {

// True when the file exists, its length equals the entry's size and its
// SHA-256 the entry's sha256.
bool TestKorvaneArtifact(const std::filesystem::path& path, const Json& entry);
// The same for bytes already hashed (a held file that is used afterwards).
bool TestKorvaneArtifactDigest(const platform::FileDigest& digest, const Json& entry);

// Where the entry's package lives in the cache; "Sciezka poza cache." when
// that would lie outside the cache root.
std::filesystem::path KorvaneArtifactPath(const std::filesystem::path& cache, const Json& entry);

// Returns the verified cached package, calling download to fill a fresh
// temporary file only when the cache does not hold it yet. A file of other
// bytes at the package's place is never replaced; another process that
// placed the same verified file first wins. Nothing but the temporary file
// and its state record is written before verification; they stay only when
// the download broke off and can be continued. A file that fails the check
// after continuing kept bytes is downloaded once more from the start.
std::filesystem::path StoreKorvaneArtifact(const std::filesystem::path& cache, const Json& entry,
                                           const std::function<void(KorvaneDownloadSink&)>& download);

}  // namespace korvane
