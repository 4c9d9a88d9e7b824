/*
 * Computes SHA-256 through an OpenSSL EVP digest context held behind a pointer. Update feeds
 * bytes. Final reads the digest and re-initialises the context so the object can hash again.
 * HexSoFar finalises a copy so hashing goes on. Each free function uses one fresh object, and
 * Sha256FileHex streams a file through it. Every OpenSSL failure throws SetupError instead of
 * yielding a digest.
 */
#include "common/Sha256.h"

#include "common/Encoding.h"
#include "common/Errors.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

namespace korvane {

namespace {

constexpr std::size_t kFileBlock = 65536;

// OpenSSL fails here only when it is out of memory or broken; the hash is
// never silently wrong.
[[noreturn]] void DigestFailed() {
    throw SetupError("Nie udało się obliczyć skrótu SHA-256 (błąd biblioteki OpenSSL).");
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;

    State() : context(EVP_MD_CTX_new()) {
        if (context == nullptr) DigestFailed();
    }
    ~State() { EVP_MD_CTX_free(context); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void Init() {
        if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) DigestFailed();
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->Init(); }

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> data) {
    // An empty input never reaches OpenSSL, so the pointer of an empty view is not passed on.
    if (!data.empty() && EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) {
        DigestFailed();
    }
}

void Sha256::Update(std::string_view data) {
    Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string Sha256::HexSoFar() const {
    // Finalising ends a context, so the running one is copied and only the copy is finalised.
    State copy;
    if (EVP_MD_CTX_copy_ex(copy.context, state_->context) != 1) DigestFailed();
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // Any length other than 32 counts as a failure, so a partly filled digest is never returned.
    if (EVP_DigestFinal_ex(copy.context, digest.data(), &length) != 1 || length != digest.size()) DigestFailed();
    return HexLower(digest);
}

// Starts a new digest afterwards, so the object can hash the next input.
std::array<std::uint8_t, 32> Sha256::Final() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
        DigestFailed();
    }
    state_->Init();
    return digest;
}

std::string Sha256::FinalHex() { return HexLower(Final()); }

std::string Sha256Hex(std::string_view data) {
    Sha256 hash;
    hash.Update(data);
    return hash.FinalHex();
}

std::array<std::uint8_t, 32> Sha256Digest(std::span<const std::uint8_t> data) {
    Sha256 hash;
    hash.Update(data);
    return hash.Final();
}

std::string Sha256FileHex(const std::filesystem::path& file) {
    const auto readFailed = [&] {
        return SetupError("Nie można odczytać pliku do obliczenia SHA-256: " + file.string())
            .With("path", file.string());
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw readFailed();
    }
    Sha256 hash;
    std::vector<char> block(kFileBlock);
    // The loop ends after the first short read, and gcount still hashes that last partial block. A
    // 70,000-byte file reads 65,536 then 4,464 bytes.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            hash.Update(std::string_view(block.data(), static_cast<std::size_t>(got)));
        }
    }
    // A complete read ends with eof set; bad(), or stopping without eof, throws instead of hashing
    // a truncated file.
    if (in.bad() || !in.eof()) {
        throw readFailed();
    }
    return hash.FinalHex();
}

}  // namespace korvane
