#pragma once
// Signed release metadata. The release builder signs, with an offline
// Ed25519 release key, a statement about each manifest file it publishes
// (its path below the download origin, hash, size, channel, version and how
// long the signature holds); the statement and its signatures travel in a
// file beside the manifest, its name + ".sig". The installer checks them
// against the release keys it carries. Several signatures may stand in one
// file, so that a new key can be introduced while installers that know
// only the old one still verify.
#include "common/Encoding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view kReleaseSignatureSuffix = ".sig";
inline constexpr std::size_t kMaxReleaseSignatureFile = 16384;
inline constexpr std::size_t kMaxReleaseSignatures = 8;

struct ReleaseStatement {
    std::string path;       // below the download origin, e.g. "stable.json"
    std::string sha256;     // of the manifest file's bytes, lower-case hex
    std::uint64_t size = 0; // of the manifest file
    std::string channel;
    std::string version;
    std::int64_t signedAt = 0;  // Unix seconds
    std::int64_t expires = 0;   // Unix seconds; the signature holds before it
};

struct ReleaseSignature {
    std::string key;  // key id (ReleaseKeyId)
    Bytes signature;  // 64 bytes of Ed25519
};

struct ReleaseSignatureFile {
    std::string statement;  // the exact bytes signed
    std::vector<ReleaseSignature> signatures;
};

using ReleasePublicKey = std::array<std::uint8_t, 32>;

struct ReleaseKey {
    std::string id;
    ReleasePublicKey publicKey{};
};

std::string WriteReleaseStatement(const ReleaseStatement& statement);
// Nothing unless every member is there with its type and rule: schema 1, a
// path of "/"-separated segments without "." or "..", 64 hex digits, times
// with signedAt < expires.
std::optional<ReleaseStatement> ParseReleaseStatement(std::string_view text);

std::string WriteReleaseSignatureFile(const ReleaseSignatureFile& file);
// Nothing unless the text (at most kMaxReleaseSignatureFile bytes) is
// {"schema": 1, "statement": Base64, "signatures": [{"key", "signature"}]}
// with 1 to kMaxReleaseSignatures signatures of 64 bytes.
std::optional<ReleaseSignatureFile> ParseReleaseSignatureFile(std::string_view text);

// The first 16 hex digits of the SHA-256 of the raw public key.
std::string ReleaseKeyId(const ReleasePublicKey& publicKey);

// The release keys an installer carries: one key a line, "ed25519 " + the
// Base64 of the 32 raw bytes, optionally followed by a space and a note;
// empty lines and lines starting with "#" are skipped. Nothing when a line
// is anything else.
std::optional<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text);

bool VerifyEd25519(const ReleasePublicKey& publicKey, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace korvane
