#pragma once
// A stick folder as the administration program prepares it for installing
// SAL on classroom computers: the installer, the school release's manifest,
// the SAL package and the installation profile that names the school server.
#include <filesystem>
#include <string>

namespace korvane::release {

struct SalStickSpec {
    std::string version;      // the school's release, built in the download area
    std::string serverId;
    std::string url;          // the school server's direct HTTPS address
    std::string fingerprint;  // SHA-256 of its certificate
    std::string schoolName;
    std::string publicKey;    // its RSA modulus in hexadecimal, the pin the station window uses
};

// Writes release.json, KorvaneSAL.zip, KorvaneSAL-install.ini and, when an
// installer is given, KorvaneSETUP.exe into stick. Throws SetupError.
void PrepareSalStick(const std::filesystem::path& downloads, const SalStickSpec& spec,
                     const std::filesystem::path& installer, const std::filesystem::path& stick);

}  // namespace korvane::release
