// The worker side of the preflight: checks, one named step at a time, what
// the engine will need, and records the last step reached.
#include "host/uSetupPreflightChecks.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "platform/Random.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <filesystem>
#include <functional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// One preflight step: the name goes into the stage text, the error id into the failure line, and
// the check returns false or throws when the capability is missing.
struct Capability {
    const char* name;
    const char* errorId;
    std::function<bool()> check;
};

// True as soon as any listed path exists. Errors from the existence test are ignored and count as
// absent.
bool AnyExists(std::initializer_list<const char*> paths) {
    std::error_code ec;
    for (const char* path : paths) {
        if (fs::exists(path, ec)) return true;
    }
    return false;
}

// A known-answer test: the digest of a fixed input must equal a fixed hex digest.
bool HashingWorks() {
    return Sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

// Always true once the bytes are drawn, so this step fails only when RandomBytes throws. The loop
// then counts the throw as a failure.
bool RandomWorks() {
    std::array<std::uint8_t, 16> bytes{};
    platform::RandomBytes(bytes);
    return true;
}

// Server certificates are self-signed RSA keys made on the machine.
bool CertificatesWork() {
    // Generates one 2048-bit RSA key and frees it at once. A null key means the library could not
    // make one.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) return false;
    EVP_PKEY_free(key);
    return true;
}

}  // namespace

// The checks run in table order and stop at the first failure. Each step's stage is written before
// its check, so a worker that dies mid-check leaves that step in "stage.txt".
int RunPreflightChecks(const platform::OwnedFolder& folder) {
    auto write = [&](std::string_view name, const std::string& text) { folder.Replace(name, text); };
    static const Capability kCapabilities[] = {
        {"sha256", "HashingUnavailable", HashingWorks},
        {"random", "RandomUnavailable", RandomWorks},
        {"route-lookup", "RouteLookupUnavailable",
         [] { return AnyExists({"/proc/net/route"}) && AnyExists({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }},
        {"certificates", "CertificatesUnavailable", CertificatesWork},
        {"wg", "WireGuardToolsUnavailable", [] { return AnyExists({"/usr/bin/wg", "/usr/sbin/wg"}); }},
        {"wireguard-go", "WireGuardUnavailable",
         [] { return AnyExists({"/usr/bin/wireguard-go", "/usr/sbin/wireguard-go"}); }},
    };
    // The initial stage recorded before any check runs.
    std::string reached = "powershell-started";
    try {
        write("stage.txt", reached);
        for (const auto& capability : kCapabilities) {
            reached = std::string("checking-") + capability.name;
            write("stage.txt", reached);
            bool ok = false;
            try {
                // A throwing check is treated exactly like one returning false.
                ok = capability.check();
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok) {
                // For example, a missing wg binary leaves "checking-wg;
                // error=WireGuardToolsUnavailable".
                write("stage.txt", reached + "; error=" + capability.errorId);
                return 1;
            }
        }
        // Written only after every check passes. A 64-bit process writes "64".
        write("bits.txt", std::to_string(sizeof(void*) * 8));
        write("stage.txt", "complete");
        return 0;
    } catch (const std::exception& error) {
        // Reached when a file write itself throws. Writing the error may fail the same way, so it
        // is guarded too.
        try {
            write("stage.txt", reached + "; error=" + error.what());
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace korvane
