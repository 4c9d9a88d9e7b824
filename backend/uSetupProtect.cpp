/*
 * Wraps text in Windows DPAPI protection written as "dpapi:" plus Base64, reverses it, and makes
 * random keys. ProtectText always writes the single current-user layer. UnprotectText peels one
 * layer, or two for the machine-user form, through UnprotectOneLayer. Decoded blobs and random
 * bytes are held in WipedBytes.
 */
#include "backend/uSetupProtect.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Dpapi.h"
#include "platform/Random.h"


namespace korvane {
namespace {

constexpr std::string_view kDescription = "KorvaneSRV";

// Wipes a byte buffer however its scope is left.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() { Cleanse(bytes); }
};

SecretText UnprotectOneLayer(std::string_view value) {
    // The prefix match ignores ASCII case, so "DPAPI:..." is accepted. The machine-user prefix
    // below is matched exactly.
    if (value.size() < kProtectedPrefix.size() ||
        !StartsWithIgnoreAsciiCase(value, kProtectedPrefix)) {
        throw SetupError("Nieprawidłowy format wartości DPAPI.");
    }
    auto decoded = Base64Decode(value.substr(kProtectedPrefix.size()));
    if (!decoded) throw SetupError("Nieprawidłowy zapis Base64 wartości DPAPI.");
    // The blob is wiped whether DpapiUnprotect returns or throws.
    WipedBytes blob{std::move(*decoded)};
    return platform::DpapiUnprotect(blob.bytes);
}

}  // namespace

std::string ProtectText(std::string_view plain) {
    const Bytes blob = platform::DpapiProtect(SecretText::Copy(plain), kDescription, platform::DpapiScope::CurrentUser);
    return std::string(kProtectedPrefix) + Base64Encode(blob);
}

SecretText UnprotectText(std::string_view value) {
    // The text after "dpapi-machine-user:" must itself be a "dpapi:" value. Its plaintext is again
    // a "dpapi:" value, which is unprotected in turn.
    if (value.starts_with(kMachineUserPrefix)) {
        // The inner layer is itself secret: it is wiped also when the outer
        // one is refused.
        const SecretText inner = UnprotectOneLayer(value.substr(kMachineUserPrefix.size()));
        return UnprotectOneLayer(inner.View());
    }
    return UnprotectOneLayer(value);
}

SecretText NewRandomKey() {
    WipedBytes bytes{Bytes(32)};
    try {
        platform::RandomBytes(bytes.bytes);
    } catch (const std::exception&) {
        // Any failure of the generator becomes a SetupError with a message for the user.
        throw SetupError("Windows nie wygenerował bezpiecznego klucza.");
    }
    // 32 bytes give 64 upper-case hexadecimal digits.
    return SecretText(HexUpper(bytes.bytes));
}

}  // namespace korvane
