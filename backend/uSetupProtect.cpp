#include "backend/uSetupProtect.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Dpapi.h"
#include "platform/Random.h"

#include <array>

namespace korvane {
namespace {

constexpr std::string_view kDescription = "KorvaneSRV";

std::string UnprotectOneLayer(std::string_view value) {
    if (value.size() < kProtectedPrefix.size() ||
        !StartsWithIgnoreAsciiCase(value, kProtectedPrefix)) {
        throw SetupError("Nieprawidłowy format wartości DPAPI.");
    }
    auto blob = Base64Decode(value.substr(kProtectedPrefix.size()));
    if (!blob) throw SetupError("Nieprawidłowy zapis Base64 wartości DPAPI.");
    Bytes plain;
    try {
        plain = platform::DpapiUnprotect(*blob);
    } catch (...) {
        Cleanse(*blob);
        throw;
    }
    Cleanse(*blob);
    std::string text(plain.begin(), plain.end());
    Cleanse(plain);
    return text;
}

}  // namespace

std::string ProtectText(std::string_view plain) {
    Bytes input(plain.begin(), plain.end());
    Bytes blob;
    try {
        blob = platform::DpapiProtect(input, kDescription, platform::DpapiScope::CurrentUser);
    } catch (...) {
        Cleanse(input);
        throw;
    }
    Cleanse(input);
    return std::string(kProtectedPrefix) + Base64Encode(blob);
}

std::string UnprotectText(std::string_view value) {
    if (value.starts_with(kMachineUserPrefix)) {
        std::string inner = UnprotectOneLayer(value.substr(kMachineUserPrefix.size()));
        std::string plain = UnprotectOneLayer(inner);
        Cleanse(inner);
        return plain;
    }
    return UnprotectOneLayer(value);
}

std::string NewRandomKey() {
    std::array<std::uint8_t, 32> bytes{};
    try {
        platform::RandomBytes(bytes);
    } catch (const std::exception&) {
        Cleanse(bytes.data(), bytes.size());
        throw SetupError("Windows nie wygenerował bezpiecznego klucza.");
    }
    std::string key = HexUpper(bytes);
    Cleanse(bytes.data(), bytes.size());
    return key;
}

}  // namespace korvane
