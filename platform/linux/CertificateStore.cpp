/*
 * Keeps certificates as pairs of files in one folder, named by SHA-1 thumbprint: <THUMBPRINT>.der
 * holds the certificate and <THUMBPRINT>.key its unencrypted PEM private key, both mode 0600.
 * CreateServerCertificate builds a self-signed RSA-3072 certificate, taking the key
 * PrepareServerKey may already have generated on another thread, and writes the key before the
 * certificate. Find reads a certificate back and checks its hash against its name. PrivateKey,
 * used by SignSha256 and UseForTlsServer, requires Find to succeed before it reads a key and wipes
 * the key text once parsed.
 */
#include "platform/CertificateStore.h"

#include "common/Errors.h"
#include "common/Encoding.h"
#include "common/Utf.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/linux/OpenSsl.h"
#include "platform/Random.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <future>
#include <span>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreFailure = "Magazyn certyfikatow komputera: ";
// Five 365-day years plus one day: 5*365*86400 + 86400 = 157,766,400 seconds after signing.
constexpr long kFiveYears = 5L * 365 * 24 * 3600 + 24 * 3600;

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };

// OpenSSL's queued error text, when there is one, is appended in parentheses to the sentence.
[[noreturn]] void Fail(std::string_view what) {
    std::string detail;
    if (const auto text = TakeOpenSslError()) detail = " (" + *text + ")";
    throw SetupError(std::string(kStoreFailure) + std::string(what) + detail);
}

// EVP_RSA_gen yields null on failure; CreateServerCertificate checks the key for that.
Pkey NewServerKey() { return Pkey(EVP_RSA_gen(3072)); }

// Exactly 40 upper-case hex digits, the length of a hex SHA-1. Callers upper-case first, so
// lower-case input is accepted; a name passing this test cannot contain '/' or '.', so the paths
// built from it stay inside folder_.
bool IsThumbprint(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The end of the certificate's validity; the earliest instant when unreadable,
// so an unreadable certificate counts as expired.
std::chrono::system_clock::time_point NotAfter(const Bytes& der) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    std::tm end{};
    if (!certificate || ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &end) != 1) {
        // Cleared so the failed parse's errors do not show up in the detail of a later Fail.
        ERR_clear_error();
        return std::chrono::system_clock::time_point::min();
    }
    // timegm reads the broken-down time as UTC, which is how ASN1_TIME_to_tm fills it.
    return std::chrono::system_clock::from_time_t(::timegm(&end));
}

// SHA-1 of the DER as upper-case hex, 40 characters, the form IsThumbprint accepts and the file
// names use.
std::string Thumbprint(const Bytes& der) {
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(der.data(), der.size(), digest.data());
    return HexUpper(digest);
}

constexpr std::size_t kMaxKeyBytes = 65536;

// A private key's text, read straight into one buffer of its final size: a
// growing string would leave copies of the key in freed memory. The caller
// wipes it. Nothing when absent; a link, a FIFO or an oversized file fails.
std::optional<std::string> ReadKeyText(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes a link fail; only
    // ENOENT counts as absent, every other error throws.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) {
        if (errno == ENOENT) return std::nullopt;
        Fail("nie odczytano klucza " + path.string() + ".");
    }
    struct stat info{};
    // An empty file is refused as well as anything over 64 KiB; the buffer is sized once from this
    // fstat.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxKeyBytes) {
        Fail("nieczytelny klucz " + path.string() + ".");
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (ReadExactAt(fd.Get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0) != 0) {
        // The partly read key is wiped before the exception leaves.
        Cleanse(text);
        Fail("nie odczytano klucza " + path.string() + ".");
    }
    return text;
}

// Whether a regular file stands at path, without reading it.
bool RegularFileThere(const fs::path& path) {
    struct stat info{};
    // lstat, so a link to a regular file does not count.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class FileCertificateStore : public CertificateStore {
public:
    // Nothing is created until the first certificate.
    explicit FileCertificateStore(fs::path folder) : folder_(std::move(folder)) {}

    // Starts at most one generation at a time; get() in CreateServerCertificate empties the
    // future, after which a new call starts another.
    void PrepareServerKey() override {
        if (!nextKey_.valid()) nextKey_ = std::async(std::launch::async, NewServerKey);
    }

    StoredCertificate CreateServerCertificate(std::string_view commonName, std::string_view ipAddress) override {
        // The folder is checked and created before any waiting on the key, so a linked folder
        // fails at once.
        OpenFolder();
        Pkey key = nextKey_.valid() ? nextKey_.get() : NewServerKey();
        if (!key) Fail("nie utworzono klucza RSA.");
        std::unique_ptr<X509, X509Free> certificate(X509_new());
        // Version value 2 is X.509 v3, the version that may carry extensions.
        if (!certificate || X509_set_version(certificate.get(), 2) != 1) Fail("nie utworzono certyfikatu.");
        std::array<std::uint8_t, 16> serial{};
        RandomBytes(serial);
        // Clearing the top bit keeps the 16-byte serial a positive DER INTEGER: a first byte 0xC3
        // becomes 0x43.
        serial[0] &= 0x7F;
        std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial.data(), serial.size(), nullptr), BN_free);
        if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()))) {
            Fail("nie nadano numeru certyfikatu.");
        }
        X509_NAME* name = X509_get_subject_name(certificate.get());
        const std::string cn(commonName);
        // The issuer is set to the subject, making the certificate self-signed; validity runs from
        // now to now plus kFiveYears.
        if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                       -1, -1, 0) != 1 ||
            X509_set_issuer_name(certificate.get(), name) != 1 ||
            !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
            !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kFiveYears) ||
            X509_set_pubkey(certificate.get(), key.get()) != 1) {
            Fail("nie opisano certyfikatu.");
        }
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
        const std::string altName = "IP:" + std::string(ipAddress);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, altName.c_str()},
                                  std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
            std::unique_ptr<X509_EXTENSION, ExtFree> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
            if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1) {
                Fail("nieprawidlowy adres lub rozszerzenie certyfikatu.");
            }
        }
        if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) Fail("nie podpisano certyfikatu.");

        StoredCertificate stored;
        unsigned char* der = nullptr;
        // i2d_X509 allocates the buffer itself when *der is null; it is copied into stored.der and
        // then freed with OPENSSL_free.
        const int length = i2d_X509(certificate.get(), &der);
        if (length <= 0) Fail("nie zapisano certyfikatu.");
        stored.der.assign(der, der + length);
        OPENSSL_free(der);
        stored.thumbprint = Thumbprint(stored.der);
        stored.notAfter = NotAfter(stored.der);

        // BIO_s_secmem takes its memory from OpenSSL's secure heap when one is set up; no cipher
        // or passphrase is given, so the PEM text is unencrypted.
        Bio pem(BIO_new(BIO_s_secmem()));
        if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            Fail("nie zapisano klucza.");
        }
        char* data = nullptr;
        // data points into the BIO, so both files are written before pem is freed.
        const long size = BIO_get_mem_data(pem.get(), &data);
        // The key first: a certificate without its key is never found.
        if (!CreateFileExclusive(KeyPath(stored.thumbprint), std::string_view(data, static_cast<std::size_t>(size)),
                                 0600) ||
            !CreateFileExclusive(CertificatePath(stored.thumbprint),
                                 std::string_view(reinterpret_cast<const char*>(stored.der.data()), stored.der.size()),
                                 0600)) {
            // CreateFileExclusive refuses an existing file, so an earlier certificate of the same
            // thumbprint is never overwritten.
            Fail("certyfikat " + stored.thumbprint + " juz istnieje.");
        }
        return stored;
    }

    std::optional<StoredCertificate> Find(std::string_view thumbprint) override {
        // Upper-casing lets a lower-case thumbprint find the same files.
        const std::string upper = AsciiUpper(thumbprint);
        if (!IsThumbprint(upper)) return std::nullopt;
        std::error_code ec;
        // A missing folder gives nothing without creating it; an unreadable status also counts as
        // absent, while a link is seen here and rejected by OpenFolder.
        if (!fs::exists(fs::symlink_status(folder_, ec))) return std::nullopt;
        OpenFolder();
        std::optional<std::string> der = ReadFileLimited(CertificatePath(upper), 65536);
        // The key is not read here: only its signing and TLS uses read it, and wipe it.
        if (!der || !RegularFileThere(KeyPath(upper))) return std::nullopt;
        StoredCertificate stored{upper, Bytes(der->begin(), der->end())};
        // The content must hash to its own file name; a renamed or altered .der is treated as
        // absent.
        if (Thumbprint(stored.der) != upper) return std::nullopt;
        stored.notAfter = NotAfter(stored.der);
        return stored;
    }

    Bytes SignSha256(std::string_view thumbprint, std::span<const std::uint8_t> data) override {
        const std::string upper = AsciiUpper(thumbprint);
        Pkey key = PrivateKey(upper);
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
        EVP_PKEY_CTX* keyContext = nullptr;
        // keyContext belongs to context and is freed with it; PKCS#1 v1.5 padding is set
        // explicitly.
        if (!context || EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
            Fail("nie przygotowano podpisu.");
        }
        std::size_t length = 0;
        // The first call with no buffer gives the maximum length (384 bytes for a 3072-bit key);
        // the second fills it, and the resize keeps the length actually written.
        if (EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) != 1) Fail("nie podpisano.");
        Bytes signature(length);
        if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) != 1) {
            Fail("nie podpisano.");
        }
        signature.resize(length);
        return signature;
    }

    void UseForTlsServer(std::string_view thumbprint, ssl_ctx_st& context) override {
        const std::string upper = AsciiUpper(thumbprint);
        Pkey key = PrivateKey(upper);
        const auto stored = Find(upper);
        if (!stored) Fail("brak certyfikatu " + upper + ".");
        const unsigned char* cursor = stored->der.data();
        std::unique_ptr<X509, X509Free> certificate(
            d2i_X509(nullptr, &cursor, static_cast<long>(stored->der.size())));
        // SSL_CTX_check_private_key confirms the key belongs to the certificate; the SSL_CTX takes
        // its own references, so freeing the locals on return leaves it intact.
        if (!certificate || SSL_CTX_use_certificate(&context, certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(&context, key.get()) != 1 || SSL_CTX_check_private_key(&context) != 1) {
            Fail("certyfikat " + upper + " nie zostal przyjety przez serwer TLS.");
        }
    }

private:
    // The private key of a certificate in the store.
    Pkey PrivateKey(const std::string& upper) {
        // Find comes first, so no key is read for a missing or mismatched certificate.
        if (!IsThumbprint(upper) || !Find(upper)) Fail("brak certyfikatu " + upper + ".");
        std::optional<std::string> pemText = ReadKeyText(KeyPath(upper));
        if (!pemText) Fail("brak klucza certyfikatu " + upper + ".");
        // BIO_new_mem_buf reads pemText in place, so pemText is the one copy to wipe, and it is
        // wiped before the key is checked, on failure too.
        Bio pem(BIO_new_mem_buf(pemText->data(), static_cast<int>(pemText->size())));
        Pkey key(pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr);
        Cleanse(*pemText);
        if (!key) Fail("nieczytelny klucz certyfikatu " + upper + ".");
        return key;
    }

    // Only its owner may enter the folder; a link is never followed.
    void OpenFolder() {
        if (IsSymlink(folder_)) Fail("folder " + folder_.string() + " jest dowiazaniem.");
        CreatePrivateFolder(folder_);
    }
    fs::path CertificatePath(const std::string& thumbprint) const { return folder_ / (thumbprint + ".der"); }
    fs::path KeyPath(const std::string& thumbprint) const { return folder_ / (thumbprint + ".key"); }
    fs::path folder_;
    // A key started by PrepareServerKey; waited for by the destructor.
    std::future<Pkey> nextKey_;
};

}  // namespace

// Only records the folder; nothing on disk is touched until the store is first used.
std::unique_ptr<CertificateStore> OpenCertificateStore(const fs::path& folder) {
    return std::make_unique<FileCertificateStore>(folder);
}

fs::path MachineCertificateStoreFolder() { return GetKnownFolders().programData / "KorvaneSETUP" / "certificates"; }

}  // namespace korvane::platform
