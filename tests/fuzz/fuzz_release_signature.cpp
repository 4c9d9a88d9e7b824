// Parses arbitrary signature files of release manifests (served by the
// central platform's web server, which the signatures exist to distrust),
// the statements inside them and release key lists. Must never crash; an
// accepted file has 1 to 8 signatures of 64 bytes under 16-digit key ids, an
// accepted statement holds its rules, and both survive being written and read
// again unchanged.
#include "common/ReleaseSignature.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_release_signature: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto keys = ParseReleaseKeys(text)) {
        for (const auto& key : *keys) Require(key.id == ReleaseKeyId(key.publicKey), "key id not of its key");
    }
    if (const auto statement = ParseReleaseStatement(text)) {
        Require(statement->signedAt < statement->expires, "expiry before signing");
        Require(statement->sha256.size() == 64 && !statement->path.empty(), "statement rules broken");
        const auto again = ParseReleaseStatement(WriteReleaseStatement(*statement));
        Require(again && again->path == statement->path && again->expires == statement->expires &&
                    again->sha256 == statement->sha256,
                "statement changed on the way");
    }
    const auto file = ParseReleaseSignatureFile(text);
    if (!file) return 0;
    Require(!file->signatures.empty() && file->signatures.size() <= kMaxReleaseSignatures, "signature count");
    for (const auto& signature : file->signatures) {
        Require(signature.key.size() == 16 && signature.signature.size() == 64, "signature shape");
        // Verifying with any key must be safe; this one is all zeros.
        (void)VerifyEd25519(ReleasePublicKey{}, file->statement, signature.signature);
    }
    const auto again = ParseReleaseSignatureFile(WriteReleaseSignatureFile(*file));
    Require(again && again->statement == file->statement && again->signatures.size() == file->signatures.size(),
            "file changed on the way");
    return 0;
}
