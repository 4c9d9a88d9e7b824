#pragma once
// The station's signature key in place of a CryptoAPI key container: an RSA
// 2048-bit key in a file that only its owner can read (root for the machine
// store), never handed out by this interface; only the public key leaves it.
#include "common/Encoding.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace korvane::platform {

enum class KeyStore { Machine, User };

class SignatureKey {
public:
    // Nothing when the file does not exist. Throws SetupError with the
    // system's message when it cannot be read, is a link, is readable by
    // anyone but its owner, or its owner is not the store's (root for the
    // machine store outside a test system root; the current user otherwise).
    static std::optional<SignatureKey> Open(const std::filesystem::path& file, KeyStore store);
    // Generates a key and creates the file exclusively (mode 0600). Throws
    // SetupError when it exists already or cannot be written; the machine
    // store is written by root only (or inside a test system root).
    static SignatureKey Create(const std::filesystem::path& file, KeyStore store);

    SignatureKey(SignatureKey&&) noexcept;
    SignatureKey& operator=(SignatureKey&&) noexcept;
    ~SignatureKey();

    // DER of the X.509 SubjectPublicKeyInfo.
    Bytes PublicKeyInfo() const;
    // RSASSA-PKCS1-v1_5 over SHA-256 of data; the signature in big-endian
    // byte order, as long as the modulus.
    Bytes SignSha256(std::span<const std::uint8_t> data) const;

private:
    struct Impl;
    explicit SignatureKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
