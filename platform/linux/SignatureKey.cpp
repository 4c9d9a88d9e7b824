/*
 * Loads or creates an RSA signing key kept as an unencrypted PEM file, and signs data with it.
 * Open refuses a file that is not a regular file owned by the expected uid with no group or other
 * bits, reads at most kMaxKeyFile bytes, and accepts only RSA keys of at least kKeyBits. Create
 * generates a new 2048-bit key and writes it only when no file exists yet. The PEM text is wiped
 * with Cleanse on each path once it has been used.
 */
#include "platform/SignatureKey.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/linux/OpenSsl.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Bound for reading a key file: 16 KiB.
constexpr std::uintmax_t kMaxKeyFile = 16384;
constexpr unsigned kKeyBits = 2048;

[[noreturn]] void Fail(const fs::path& file, const std::string& reason) {
    throw SetupError("Klucz podpisu " + file.string() + ": " + reason);
}

// The uid the key file must belong to.
unsigned OwnerOf(KeyStore store) {
    // A user key must belong to the effective user. A machine key belongs to uid 0 on the real
    // system and to the effective user under a test root.
    if (store == KeyStore::User) return static_cast<unsigned>(::geteuid());
    // Root's own; only a system root for tests may hold one of another owner.
    return GetKnownFolders().systemRoot.empty() ? 0u : static_cast<unsigned>(::geteuid());
}


}  // namespace

struct SignatureKey::Impl {
    Pkey key;
};

SignatureKey::SignatureKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignatureKey::SignatureKey(SignatureKey&&) noexcept = default;
SignatureKey& SignatureKey::operator=(SignatureKey&&) noexcept = default;
SignatureKey::~SignatureKey() = default;

std::optional<SignatureKey> SignatureKey::Open(const fs::path& file, KeyStore store) {
    // Never waits: a FIFO planted as the key is refused below, not read.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        // A missing file is the only case that returns nothing, so the caller can Create one; any
        // other open error throws.
        if (errno == ENOENT) return std::nullopt;
        Fail(file, SystemErrorText(errno));
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) Fail(file, SystemErrorText(errno));
    if (!S_ISREG(info.st_mode)) Fail(file, "to nie jest zwykły plik.");
    // Mode 0600 passes; 0640 or 0604 fails.
    if (info.st_uid != OwnerOf(store) || (info.st_mode & 077) != 0) {
        Fail(file, "plik nie jest chroniony (właściciel lub uprawnienia).");
    }
    // OnlyRootCanChange is required only for the machine store on the real system root.
    if (store == KeyStore::Machine && GetKnownFolders().systemRoot.empty() && !OnlyRootCanChange(file)) {
        Fail(file, "folder klucza może zmienić ktoś poza administratorem.");
    }
    std::string pem;
    // As used here, 0 means success, a negative value means the file exceeds the bound, and a
    // positive value is an errno value. pem is wiped before each failure.
    const int read = ReadAllBounded(fd.Get(), kMaxKeyFile, pem);
    if (read != 0) {
        Cleanse(pem);
        Fail(file, read < 0 ? "plik jest za duży." : SystemErrorText(read));
    }
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No passphrase callback is given, so an encrypted PEM fails to load here.
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    Cleanse(pem);
    if (!key) Fail(file, "klucz jest uszkodzony (" + OpenSslErrorText() + ").");
    // Keys larger than 2048 bits are accepted; other key types are refused.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < static_cast<int>(kKeyBits)) {
        Fail(file, "to nie jest klucz RSA 2048 bitów.");
    }
    auto impl = std::make_unique<Impl>();
    impl->key = std::move(key);
    return SignatureKey(std::move(impl));
}

SignatureKey SignatureKey::Create(const fs::path& file, KeyStore store) {
    // On the real system only euid 0 passes. Under a test root OwnerOf returns the euid, so the
    // check always passes.
    if (store == KeyStore::Machine && OwnerOf(store) != static_cast<unsigned>(::geteuid())) {
        Fail(file, "klucz komputera tworzy tylko administrator.");
    }
    Pkey key(EVP_RSA_gen(kKeyBits));
    if (!key) Fail(file, OpenSslErrorText());
    Bio bio(BIO_new(BIO_s_secmem()));
    // Written with no cipher, so the file holds the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        Fail(file, OpenSslErrorText());
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    bool created = false;
    // The catch wipes pem before the exception propagates.
    try {
        created = CreateFileExclusive(file, pem, 0600);
    } catch (...) {
        Cleanse(pem);
        throw;
    }
    Cleanse(pem);
    // A false result is reported as EEXIST; an existing key file is never overwritten.
    if (!created) Fail(file, SystemErrorText(EEXIST));
    auto impl = std::make_unique<Impl>();
    impl->key = std::move(key);
    return SignatureKey(std::move(impl));
}

Bytes SignatureKey::PublicKeyInfo() const {
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der, which is freed once it has been copied into out.
    const int length = i2d_PUBKEY(impl_->key.get(), &der);
    if (length <= 0) throw SetupError("Nie odczytano klucza publicznego: " + OpenSslErrorText());
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Signs with PKCS#1 v1.5 padding over SHA-256. The first EVP_DigestSign call only yields the
// maximum length.
Bytes SignatureKey::SignSha256(std::span<const std::uint8_t> data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* keyContext = nullptr;
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) != 1) {
        throw SetupError("Nie podpisano danych: " + OpenSslErrorText());
    }
    // OpenSSL gives the signature most significant byte first already.
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) != 1) {
        throw SetupError("Nie podpisano danych: " + OpenSslErrorText());
    }
    // The second call sets the actual length, which may be shorter than that maximum.
    signature.resize(length);
    return signature;
}

}  // namespace korvane::platform
