/*
 * Signs release manifests with Ed25519 keys through OpenSSL. SignReleaseManifest reads one
 * manifest and builds a statement of its path, hash, size, channel, version and time window. It
 * signs that statement text once per key and writes all the signatures into one file beside the
 * manifest. SignReleaseManifests first collects the top-level channel pointers and each version's
 * release.json and by-server snapshots, then signs them one by one.
 */
#include "tools/release/ReleaseSigner.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/ReleaseSignature.h"
#include "common/Sha256.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace korvane::release {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxManifest = 1024 * 1024;

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads the PEM with a 64 KiB limit; an unreadable file, an unparsable key or any key type other
// than Ed25519 throws.
KeyPointer LoadKey(const fs::path& file) {
    const std::optional<std::string> pem = platform::ReadFileLimited(file, 65536);
    if (!pem) throw SetupError("Nie odczytano klucza wydań " + file.string() + ".");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    KeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        throw SetupError("Klucz wydań " + file.string() + " nie jest kluczem prywatnym Ed25519.");
    }
    return key;
}

// The key id comes from the raw public key, whose length must match exactly. Ed25519 signs the
// whole statement in one EVP_DigestSign call with no digest set, and the result must be exactly 64
// bytes.
ReleaseSignature Sign(EVP_PKEY* key, const std::string& statement) {
    ReleasePublicKey publicKey{};
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key, publicKey.data(), &length) != 1 || length != publicKey.size()) {
        throw SetupError("Nie odczytano publicznej części klucza wydań.");
    }
    ReleaseSignature signature;
    signature.key = ReleaseKeyId(publicKey);
    signature.signature.resize(64);
    std::size_t size = signature.signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature.signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) != 1 ||
        size != 64) {
        throw SetupError("Nie podpisano manifestu wydania (OpenSSL).");
    }
    return signature;
}

bool IsManifest(const fs::directory_entry& entry) {
    std::error_code ec;
    // is_regular_file follows links, so symlinks are excluded by a separate check; only .json
    // files count.
    return entry.is_regular_file(ec) && !entry.is_symlink(ec) && entry.path().extension() == ".json";
}

}  // namespace

void SignReleaseManifest(const fs::path& downloads, const std::string& relative, const SigningOptions& options) {
    if (options.keys.empty()) throw SetupError("Brak klucza wydań do podpisu.");
    const fs::path file = downloads / relative;
    const std::optional<std::string> bytes = platform::ReadFileLimited(file, kMaxManifest);
    const std::optional<Json> manifest = bytes ? TryParseJson(*bytes) : std::nullopt;
    if (!manifest || !manifest->is_object()) throw SetupError("Nie odczytano manifestu " + file.string() + ".");
    ReleaseStatement statement;
    statement.path = relative;
    // The hash and size cover the exact bytes read, so any later change to the manifest no longer
    // matches its statement.
    statement.sha256 = Sha256Hex(*bytes);
    statement.size = bytes->size();
    statement.channel = JsonString(*manifest, "channel");
    statement.version = JsonString(*manifest, "version");
    // A given time makes the output repeatable. The statement expires validity seconds later, 30
    // days by default: signedAt 1000 gives expires 2593000.
    statement.signedAt = options.now ? *options.now : static_cast<std::int64_t>(platform::UnixTime(platform::SystemClock()));
    statement.expires = statement.signedAt + options.validity.count();
    ReleaseSignatureFile signatures;
    signatures.statement = WriteReleaseStatement(statement);
    // Every key signs the same statement text. A key that fails to load or sign throws before the
    // signature file is written.
    for (const fs::path& keyFile : options.keys) {
        const KeyPointer key = LoadKey(keyFile);
        signatures.signatures.push_back(Sign(key.get(), signatures.statement));
    }
    platform::WriteFileAtomic(file.string() + std::string(kReleaseSignatureSuffix),
                              WriteReleaseSignatureFile(signatures));
}

std::size_t SignReleaseManifests(const fs::path& downloads, const SigningOptions& options) {
    std::vector<std::string> manifests;
    std::error_code ec;
    // A missing folder sets ec and leaves its loop empty, so an area without releases/ or
    // by-server/ folders still signs what it has.
    for (const auto& entry : fs::directory_iterator(downloads, ec)) {
        if (IsManifest(entry)) manifests.push_back(entry.path().filename().string());
    }
    for (const auto& version : fs::directory_iterator(downloads / "releases", ec)) {
        // Version entries that are symlinks or plain files are skipped.
        if (!version.is_directory() || version.is_symlink()) continue;
        const std::string base = "releases/" + version.path().filename().string() + "/";
        const fs::directory_entry current(version.path() / "release.json");
        if (IsManifest(current)) manifests.push_back(base + "release.json");
        for (const auto& snapshot : fs::directory_iterator(version.path() / "by-server", ec)) {
            if (IsManifest(snapshot)) manifests.push_back(base + "by-server/" + snapshot.path().filename().string());
        }
    }
    // Each manifest gets its own statement and signing time; any failure throws, so the returned
    // count is of manifests all signed.
    for (const auto& relative : manifests) SignReleaseManifest(downloads, relative, options);
    return manifests.size();
}

}  // namespace korvane::release
