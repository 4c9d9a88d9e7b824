/*
 * Reads and writes signed release statements. A statement is a JSON object naming one file by
 * path, SHA-256, size, channel and version, valid from signed_at to expires. A signature file
 * carries the statement bytes in base64 together with signatures, each tagged by a 16-character
 * key id. The key list is text with one "ed25519 <base64>" line per key, whose id is the start of
 * the SHA-256 hex of the raw key. VerifyEd25519 checks one signature over a message with OpenSSL.
 */
#include "common/ReleaseSignature.h"

#include "common/Json.h"
#include "common/Sha256.h"

#include <openssl/evp.h>

#include <memory>

namespace korvane {

namespace {

// Ed25519 signatures are 64 bytes long.
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaxStatementPath = 512;

bool IsLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Accepts a relative path of printable ASCII only; each segment must be non-empty and neither "."
// nor "..". So "/a", "a//b", "a/" and "a/../b" all fail, and "dir/file.bin" passes.
bool IsSafePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxStatementPath) return false;
    for (char c : path) {
        // A byte at 0x80 or above fails here whether char is signed (it tests as 0x20 or less) or
        // unsigned (it tests above 0x7E).
        if (c <= 0x20 || c > 0x7E || c == '\\' || c == '%' || c == '?' || c == '#' || c == ':') return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        const auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

const std::string* Text(const Json& object, const char* name) {
    auto it = object.find(name);
    // The pointer aims into object and is valid only while that Json lives.
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> Integer(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // is_number_integer also holds for unsigned values, so an unsigned value above INT64_MAX, such
    // as 18446744073709551615, is refused here instead of wrapping to a negative number.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

}  // namespace

std::string WriteReleaseStatement(const ReleaseStatement& statement) {
    Json json = Json::object();
    // The ordered object keeps this insertion order, and WriteJson fixes the byte form, so the
    // same statement always writes the same text.
    json["schema"] = 1;
    json["path"] = statement.path;
    json["sha256"] = statement.sha256;
    json["size"] = statement.size;
    json["channel"] = statement.channel;
    json["version"] = statement.version;
    json["signed_at"] = statement.signedAt;
    json["expires"] = statement.expires;
    return WriteJson(json);
}

std::optional<ReleaseStatement> ParseReleaseStatement(std::string_view text) {
    // Repeated member names are refused, so no field can be read two ways.
    std::optional<Json> json = TryParseJsonUnique(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& object = *json;
    const auto schema = Integer(object, "schema");
    const auto size = Integer(object, "size");
    const auto signedAt = Integer(object, "signed_at");
    const auto expires = Integer(object, "expires");
    const std::string* path = Text(object, "path");
    const std::string* sha256 = Text(object, "sha256");
    const std::string* channel = Text(object, "channel");
    const std::string* version = Text(object, "version");
    // The schema must be exactly 1, the size must not be negative, and signed_at must lie strictly
    // before expires.
    if (!schema || *schema != 1 || !size || *size < 0 || !signedAt || !expires || *signedAt >= *expires || !path ||
        !sha256 || !channel || !version) {
        return std::nullopt;
    }
    if (!IsSafePath(*path) || !IsLowerHex64(*sha256) || channel->size() > 32 || version->size() > 32) {
        return std::nullopt;
    }
    return ReleaseStatement{*path, *sha256, static_cast<std::uint64_t>(*size), *channel, *version, *signedAt,
                            *expires};
}

std::string WriteReleaseSignatureFile(const ReleaseSignatureFile& file) {
    Json signatures = Json::array();
    for (const auto& signature : file.signatures) {
        Json entry = Json::object();
        entry["key"] = signature.key;
        entry["signature"] = Base64Encode(std::span<const std::uint8_t>(signature.signature));
        signatures.push_back(std::move(entry));
    }
    Json json = Json::object();
    json["schema"] = 1;
    json["statement"] = Base64Encode(file.statement);
    json["signatures"] = std::move(signatures);
    // The trailing newline is JSON whitespace, which the parser below accepts.
    return WriteJson(json) + "\n";
}

std::optional<ReleaseSignatureFile> ParseReleaseSignatureFile(std::string_view text) {
    // Oversized text is refused before any parsing work is done.
    if (text.size() > kMaxReleaseSignatureFile) return std::nullopt;
    std::optional<Json> json = TryParseJsonUnique(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& object = *json;
    const auto schema = Integer(object, "schema");
    const std::string* statement = Text(object, "statement");
    auto signatures = object.find("signatures");
    // A file needs at least one signature and no more than kMaxReleaseSignatures.
    if (!schema || *schema != 1 || !statement || signatures == object.end() || !signatures->is_array() ||
        signatures->empty() || signatures->size() > kMaxReleaseSignatures) {
        return std::nullopt;
    }
    std::optional<Bytes> statementBytes = Base64Decode(*statement);
    if (!statementBytes) return std::nullopt;
    ReleaseSignatureFile file;
    file.statement.assign(statementBytes->begin(), statementBytes->end());
    for (const Json& entry : *signatures) {
        if (!entry.is_object()) return std::nullopt;
        const std::string* key = Text(entry, "key");
        const std::string* signature = Text(entry, "signature");
        // The key id must have 16 characters, the length that ReleaseKeyId produces. One malformed
        // entry refuses the whole file.
        if (!key || !signature || key->size() != 16) return std::nullopt;
        std::optional<Bytes> bytes = Base64Decode(*signature);
        if (!bytes || bytes->size() != kSignatureBytes) return std::nullopt;
        file.signatures.push_back({*key, std::move(*bytes)});
    }
    return file;
}

std::string ReleaseKeyId(const ReleasePublicKey& publicKey) {
    // The id is the first 16 characters of the SHA-256 hex of the 32 raw key bytes.
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size())).substr(0, 16);
}

std::optional<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text) {
    std::vector<ReleaseKey> keys;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // This accepts CRLF line ends as well as LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        constexpr std::string_view kKind = "ed25519 ";
        if (!line.starts_with(kKind)) return std::nullopt;
        line.remove_prefix(kKind.size());
        // Anything after the next space, such as a label, is ignored. Empty text yields an empty
        // key list, not nothing.
        const std::string_view encoded = line.substr(0, line.find(' '));
        std::optional<Bytes> raw = Base64Decode(encoded);
        // An Ed25519 public key is 32 raw bytes. Any bad line fails the whole list.
        if (!raw || raw->size() != 32) return std::nullopt;
        ReleaseKey key;
        std::copy(raw->begin(), raw->end(), key.publicKey.begin());
        key.id = ReleaseKeyId(key.publicKey);
        keys.push_back(std::move(key));
    }
    return keys;
}

bool VerifyEd25519(const ReleasePublicKey& publicKey, std::string_view message, std::span<const std::uint8_t> signature) {
    if (signature.size() != kSignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument is null, and the check runs in one
    // call over the whole message.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only a return of 1 means a valid signature; every other result, including an error, gives
    // false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace korvane
