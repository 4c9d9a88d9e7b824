/*
 * Seals a secret with AES-256-GCM under a 32-byte key kept in a key file per user or per machine,
 * and opens such blobs again. DpapiProtect reads the scope's key, creating it once when it is
 * missing, then appends a random IV, the ciphertext and the tag to the header. DpapiUnprotect
 * checks magic, scope and sizes before it touches any key, refuses a user blob made for another
 * uid, and never creates a key.
 */
#include "platform/Dpapi.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/linux/OpenSsl.h"
#include "platform/Random.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Blob: "KDP1" | scope | uid (u32) | description length (u16) | description
// | IV | ciphertext | tag. Everything before the IV is authenticated.
constexpr std::array<std::uint8_t, 4> kMagic = {'K', 'D', 'P', '1'};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
// Magic 4, scope 1, uid 4 and description length 2: the 11 bytes that come before the description.
constexpr std::size_t kFixedHeader = 4 + 1 + 4 + 2;
// At most 1 GiB of plaintext; with the 65535-byte description cap, every length cast to int for
// OpenSSL stays below INT_MAX.
constexpr std::size_t kMaxPlain = 1u << 30;

constexpr const char* kNotProtected = "Nie zaszyfrowano danych chronionych: ";
constexpr const char* kNotUnprotected = "Nie odszyfrowano danych chronionych: ";

enum ScopeByte : std::uint8_t { kUserScope = 0, kMachineScope = 1 };

// Not copyable, so the key bytes exist once and are cleansed by the destructor on every way out,
// exceptions included.
struct Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct KeyFile {
    fs::path path;
    unsigned owner;  // the uid the file must belong to
};

// User keys live under the local application data folder and must belong to the current user; the
// machine key lives under program data.
KeyFile KeyFileFor(DpapiScope scope) {
    const KnownFolders folders = GetKnownFolders();
    if (scope == DpapiScope::CurrentUser) {
        return {folders.localAppData / "KorvaneSETUP" / "dpapi" / "user.key", CurrentUserId()};
    }
    // Root's own; only a system root for tests may hold one of another owner.
    const unsigned owner = folders.systemRoot.empty() ? 0u : static_cast<unsigned>(::geteuid());
    return {folders.programData / "KorvaneSETUP" / "dpapi" / "machine.key", owner};
}

// Reads the key; false when the file does not exist. A key that others could
// read, or that belongs to someone else, is refused rather than used.
bool ReadKey(const KeyFile& file, Key& key, const char* failure) {
    // Never waits: a FIFO planted as the key is refused below, not read.
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // O_NOFOLLOW makes a symlink at the key's own name fail the open, which throws like any error
    // other than ENOENT.
    if (!fd.Valid()) {
        if (errno == ENOENT) return false;
        throw SetupError(failure + file.path.string() + ": " + SystemErrorText(errno));
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) throw SetupError(failure + file.path.string() + ": " + SystemErrorText(errno));
    // Only a regular file of exactly 32 bytes is accepted; a FIFO, device, folder or truncated key
    // is reported as damaged.
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeySize)) {
        throw SetupError(failure + std::string("klucz ") + file.path.string() + " jest uszkodzony.");
    }
    // Any group or other permission bit refuses the key: 0600 passes, 0640 does not.
    if (info.st_uid != file.owner || (info.st_mode & 077) != 0) {
        throw SetupError(failure + std::string("klucz ") + file.path.string() +
                         " ma niewłaściwego właściciela lub uprawnienia.");
    }
    if (int error = ReadExactAt(fd.Get(), key.bytes, 0)) {
        throw SetupError(failure + file.path.string() + ": " + SystemErrorText(error < 0 ? EIO : error));
    }
    return true;
}

// Creates our own key under a temporary name and publishes it without
// replacing: when two processes race, both end up with the one that won.
// Root never creates a key for the user it acts for: that user's window made
// it, and creating it in the user's folders would let the user steer root.
void CreateKey(const KeyFile& file) {
    // As root, the user key's owner is the user's uid, so this throws; the machine key's owner is
    // the effective uid, so it passes.
    if (file.owner != static_cast<unsigned>(::geteuid())) {
        throw SetupError(kNotProtected + std::string("brak klucza ") + file.path.string() + ".");
    }
    const fs::path folder = file.path.parent_path();
    // The parent gets the default mode and only the dpapi folder is asked for 0700; folders that
    // already exist keep their mode.
    CreateDirectoriesNoLinks(folder.parent_path());
    CreateDirectoriesNoLinks(folder, 0700);

    std::array<std::uint8_t, 8> suffix{};
    RandomBytes(suffix);
    const fs::path temp = folder / (file.path.filename().string() + "." + HexLower(suffix) + ".tmp");
    Key key;
    RandomBytes(key.bytes);
    try {
        std::string_view content(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
        // false means the temporary name already exists and is reported as EEXIST; other failures
        // throw from CreateFileExclusive.
        if (!CreateFileExclusive(temp, content, 0600)) {
            throw SetupError(kNotProtected + temp.string() + ": " + SystemErrorText(EEXIST));
        }
        // When another process published first, ours is removed and the caller's second ReadKey
        // picks up the winner.
        if (!RenameNoReplace(temp, file.path)) ::unlink(temp.c_str());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext(const char* failure) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw SetupError(failure + OpenSslErrorText());
    return ctx;
}

void PutU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

Bytes DpapiProtect(const SecretText& secret, std::string_view description, DpapiScope scope) {
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(secret.View().data()),
                                              secret.Size());
    // Must fit the two-byte length field, so at most 65535 bytes.
    if (description.size() > 0xFFFF) throw SetupError(std::string(kNotProtected) + "opis jest za długi.");
    if (plain.size() > kMaxPlain) throw SetupError(std::string(kNotProtected) + "dane są za duże.");
    const KeyFile file = KeyFileFor(scope);
    Key key;
    if (!ReadKey(file, key, kNotProtected)) {
        CreateKey(file);
        if (!ReadKey(file, key, kNotProtected)) {
            throw SetupError(kNotProtected + file.path.string() + ": " + SystemErrorText(ENOENT));
        }
    }

    Bytes blob(kMagic.begin(), kMagic.end());
    blob.push_back(scope == DpapiScope::CurrentUser ? kUserScope : kMachineScope);
    // Machine blobs carry uid 0; the uid is compared only for the user scope.
    PutU32(blob, scope == DpapiScope::CurrentUser ? file.owner : 0u);
    // Low byte first: a 261-byte description is stored as 05 01.
    blob.push_back(static_cast<std::uint8_t>(description.size() & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(description.size() >> 8));
    blob.insert(blob.end(), description.begin(), description.end());
    const std::size_t aadSize = blob.size();

    std::array<std::uint8_t, kIvSize> iv{};
    // A fresh random 12-byte IV for each blob: reusing an IV under the same GCM key would expose
    // relations between plaintexts and allow forgery.
    RandomBytes(iv);
    blob.insert(blob.end(), iv.begin(), iv.end());
    const std::size_t cipherAt = blob.size();
    // GCM ciphertext is as long as the plaintext, so one resize holds both it and the 16-byte tag.
    blob.resize(cipherAt + plain.size() + kTagSize);

    CipherContext ctx = NewContext(kNotProtected);
    int length = 0;
    int finalLength = 0;
    // The chain stops at the first failing call: cipher first, then IV length, then key and IV;
    // the update with a null output buffer feeds the header as associated data.
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &length, blob.data(), static_cast<int>(aadSize)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), blob.data() + cipherAt, &length, plain.data(),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), blob.data() + cipherAt + length, &finalLength) == 1 &&
              static_cast<std::size_t>(length + finalLength) == plain.size() &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                  blob.data() + cipherAt + plain.size()) == 1;
    if (!ok) throw SetupError(kNotProtected + OpenSslErrorText());
    return blob;
}

SecretText DpapiUnprotect(std::span<const std::uint8_t> blob, std::string* description) {
    auto damaged = [] { return SetupError(std::string(kNotUnprotected) + "zapis danych jest uszkodzony."); };
    // The smallest possible blob is 11 + 12 + 16 = 39 bytes, with no description and no plaintext.
    if (blob.size() < kFixedHeader + kIvSize + kTagSize ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
        throw damaged();
    }
    const std::uint8_t scopeByte = blob[4];
    if (scopeByte != kUserScope && scopeByte != kMachineScope) throw damaged();
    const DpapiScope scope = scopeByte == kUserScope ? DpapiScope::CurrentUser : DpapiScope::LocalMachine;
    const std::uint32_t uid = GetU32(blob.data() + 5);
    const std::size_t descriptionSize = std::size_t(blob[9]) | std::size_t(blob[10]) << 8;
    // Checked before any offset is taken from the claimed length, so the length cannot point past
    // the end of the blob.
    if (blob.size() < kFixedHeader + descriptionSize + kIvSize + kTagSize) throw damaged();
    const std::size_t aadSize = kFixedHeader + descriptionSize;
    // A 100-byte blob with a 10-byte description holds 100 - 21 - 12 - 16 = 51 bytes of
    // ciphertext.
    const std::size_t cipherSize = blob.size() - aadSize - kIvSize - kTagSize;
    if (cipherSize > kMaxPlain) throw damaged();

    const KeyFile file = KeyFileFor(scope);
    // Checked before the key is read; the header is authenticated, so a changed uid would also
    // fail the tag check.
    if (scope == DpapiScope::CurrentUser && uid != file.owner) {
        throw SetupError(std::string(kNotUnprotected) + "dane zaszyfrowano dla innego użytkownika.");
    }
    Key key;
    // Unprotecting never creates a key: without one the data cannot be opened.
    if (!ReadKey(file, key, kNotUnprotected)) {
        throw SetupError(kNotUnprotected + std::string("brak klucza ") + file.path.string() + ".");
    }

    const std::uint8_t* iv = blob.data() + aadSize;
    const std::uint8_t* cipher = iv + kIvSize;
    std::array<std::uint8_t, kTagSize> tag{};
    // The tag is copied because the GCM control call takes a writable pointer and the blob is
    // read-only.
    std::copy_n(cipher + cipherSize, kTagSize, tag.begin());

    // Owned by the secret from the start, so it is wiped on every way out;
    // the decryption writes into the secret's own (non-const) string.
    SecretText plain(std::string(cipherSize, '\0'));
    std::uint8_t* const out = reinterpret_cast<std::uint8_t*>(const_cast<char*>(plain.View().data()));
    CipherContext ctx = NewContext(kNotUnprotected);
    int length = 0;
    int finalLength = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), iv) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &length, blob.data(), static_cast<int>(aadSize)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &length, cipher, static_cast<int>(cipherSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
    if (!ok) throw SetupError(kNotUnprotected + OpenSslErrorText());
    // Fails for a wrong key or any changed header, IV, ciphertext or tag; ERR_clear_error drops
    // OpenSSL's queued errors.
    if (EVP_DecryptFinal_ex(ctx.get(), out + length, &finalLength) != 1 ||
        static_cast<std::size_t>(length + finalLength) != cipherSize) {
        ERR_clear_error();
        throw SetupError(std::string(kNotUnprotected) + "dane są uszkodzone albo chronione innym kluczem.");
    }
    // Filled only after the tag has matched, so the description handed out is authenticated.
    if (description != nullptr) {
        description->assign(reinterpret_cast<const char*>(blob.data() + kFixedHeader), descriptionSize);
    }
    return plain;
}

}  // namespace korvane::platform
