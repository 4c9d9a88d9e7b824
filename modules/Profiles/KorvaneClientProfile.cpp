#include "modules/Profiles/KorvaneClientProfile.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "net/uProfileIni.h"
#include "net/uSetupHttpPin.h"
#include "net/uSetupHttpUrl.h"
#include "platform/Files.h"

#include <array>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxProfileBytes = 1 << 20;

// One shared binary serves several schools: a profile of another school
// stays and the school gets its own profile in "schools".
bool ServesSeveralSchools(std::string_view app) {
    return app == "KorvaneTCR" || app == "KorvaneOffice" || app == "KorvaneDIR" || app == "KorvaneLIB";
}

// The server id as text: a positive JSON integer or its decimal text.
std::string ServerIdOf(const Json& bootstrap) {
    static const Regex pattern("^[1-9][0-9]{0,17}\\z");
    const auto found = bootstrap.is_object() ? bootstrap.find("server_id") : bootstrap.end();
    if (!bootstrap.is_object() || found == bootstrap.end()) return {};
    std::string text;
    if (found->is_number_integer()) text = std::to_string(found->get<std::int64_t>());
    else if (found->is_number_unsigned()) text = std::to_string(found->get<std::uint64_t>());
    else if (found->is_string()) text = found->get<std::string>();
    return pattern.Matches(text) ? text : std::string{};
}

std::string OneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return std::string(Trim(line));
}

// An existing file: its text, or nothing when absent. A link or an
// unreadable file stops: we never write through something we cannot read.
std::optional<std::string> ReadProfile(const fs::path& file) {
    if (platform::IsSymlink(file)) {
        throw SetupError("Profil programu jest dowiazaniem: " + file.string() + ". Zachowano plik.");
    }
    return platform::ReadFileLimited(file, kMaxProfileBytes);
}

bool NamesServer(std::string_view text, std::string_view serverId) {
    return net::FindIniValue(text, "srv", "server_id") == std::optional<std::string>(serverId);
}

bool IsLoopbackTemplate(std::string_view text, const Json& bootstrap) {
    const auto port = bootstrap.find("srv_port");
    if (port == bootstrap.end() || !(port->is_number_integer() || port->is_string())) return false;
    const std::string portText = port->is_string() ? port->get<std::string>() : std::to_string(port->get<std::int64_t>());
    const std::string expected = "[srv]\nurl=http://127.0.0.1:" + portText;
    return text == expected || text == expected + "\n";
}

}  // namespace

fs::path GetSetupMachineRoot(const platform::KnownFolders& folders) {
    return (folders.programW6432.empty() ? folders.programFiles : folders.programW6432) / "KORVANE";
}

bool IsSetupDesktopProgram(std::string_view id) {
    static constexpr std::array<std::string_view, 8> kPrograms = {
        "KorvaneADM", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB", "KorvaneBRD", "KorvaneTMS", "KorvaneSAL"};
    for (std::string_view program : kPrograms) {
        if (program == id) return true;
    }
    return false;
}

bool IsSetupSchoolUrl(std::string_view url) {
    const auto parts = net::SplitHttpUrl(url);
    if (!parts || parts->scheme != "https" || parts->query || (!parts->path.empty() && parts->path != "/")) return false;
    if (parts->host.empty() || parts->host.find_first_of("[]") != std::string::npos) return false;
    // Printable ASCII without blanks: nothing that could end a line or open a section.
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '[' || c == ']') return false;
    }
    return true;
}

std::vector<fs::path> GetSetupClientProfilePaths(const fs::path& root, std::string_view app) {
    const fs::path folder = root / std::string(app);
    std::vector<fs::path> paths{folder / (std::string(app) + ".ini")};
    if (app == "KorvaneTMS") paths.push_back(folder / "Korvane_TMS.ini");
    return paths;
}

std::string FormatSetupClientProfile(std::string_view lanEndpoint, std::string_view serverId,
                                     const KorvaneSchoolIdentity& identity) {
    // The address comes from the central platform: a line break or a bracket
    // in it would add keys or sections to the file the program trusts.
    if (!IsSetupSchoolUrl(lanEndpoint)) {
        throw SetupError("Adres LAN szkolnego SRV nie nadaje sie do profilu programu. Nie zmieniono profilu.");
    }
    static const Regex fingerprintPattern("^[0-9a-fA-F]{64}\\z");
    const std::optional<Bytes> der = Base64Decode(identity.certificate);
    // The profile pins both the certificate and its key: they must be one.
    if (!fingerprintPattern.Matches(identity.fingerprint) || !der || der->empty() ||
        HexLower(Sha256Digest(*der)) != AsciiLower(identity.fingerprint)) {
        throw SetupError("Certyfikat szkolnego SRV nie odpowiada jego odciskowi. Nie zmieniono profilu.");
    }
    const std::string modulus = net::CertificateRsaModulusHex(*der);
    if (modulus.empty()) throw SetupError("Certyfikat szkolnego SRV nie ma klucza RSA. Nie zmieniono profilu.");
    return "[srv]\nurl=" + std::string(lanEndpoint) + "\nserver_id=" + std::string(serverId) +
           "\ntls_cert_sha256=" + AsciiLower(identity.fingerprint) + "\ntls_public_key=" + AsciiUpper(modulus) + "\n";
}

void SetSetupClient(KorvaneEngine& /*engine*/, const fs::path& root, std::string_view app, const Json& bootstrap,
                    const KorvaneSchoolIdentity& identity) {
    if (!IsSetupDesktopProgram(app)) throw SetupError("Nieznany program stanowiska.");
    const std::string serverId = ServerIdOf(bootstrap);
    if (serverId.empty()) throw SetupError("Brak tozsamosci szkoly dla profilu.");
    const std::string text = FormatSetupClientProfile(JsonString(bootstrap, "lan_endpoint"), serverId, identity);

    // Every file is judged before the first one is written, so a refusal
    // never leaves the program with one profile changed and one not.
    std::vector<fs::path> toWrite;
    for (const fs::path& file : GetSetupClientProfilePaths(root, app)) {
        const std::optional<std::string> existing = ReadProfile(file);
        if (existing && *existing == text) continue;
        if (existing && !NamesServer(*existing, serverId) && !IsLoopbackTemplate(*existing, bootstrap)) {
            if (ServesSeveralSchools(app)) continue;
            throw SetupError("Zachowano istniejaca konfiguracje stanowiska; nie nalezy do biezacej instalacji.");
        }
        toWrite.push_back(file);
    }

    const fs::path schools = root / "schools";
    const fs::path schoolFile = schools / (serverId + ".ini");
    const std::optional<std::string> school = ReadProfile(schoolFile);
    if (school && !NamesServer(*school, serverId)) throw SetupError("Zachowano profil o niezgodnej tozsamosci szkoly.");

    for (const fs::path& file : toWrite) {
        platform::CreateDirectoriesNoLinks(file.parent_path());
        platform::WriteFileAtomic(file, text);
    }
    platform::CreateDirectoriesNoLinks(schools);
    platform::WriteFileAtomic(schoolFile, text + "school_name=" + OneLine(JsonString(bootstrap, "school_name")) + "\n",
                              ".new");
}

}  // namespace korvane
