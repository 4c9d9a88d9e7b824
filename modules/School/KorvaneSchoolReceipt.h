#pragma once
// The school receipt "school-installation.json" in the installation root:
// whose root this is and how far the installation came. Replaced whole, so
// a reader sees the old or the new receipt, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

inline constexpr const char* kKorvaneSchoolReceiptName = "school-installation.json";

struct KorvaneSchoolReceipt {
    std::string owner = "KorvaneSETUP";
    std::string status;  // "installing", "interrupted", "installed-awaiting-acceptance"
    std::string schoolId;
    std::string rspo;
    std::string installationId;
    std::string srvIdentitySha256;
    std::string serverId;
    std::string version;
    std::vector<std::string> completed;  // package ids installed so far, then "KorvaneDB"
    std::optional<int> databasePort;
};

// Nothing when the root has no receipt; a receipt that is no JSON object
// reads with an empty owner (a foreign root).
std::optional<KorvaneSchoolReceipt> ReadKorvaneSchoolReceipt(const std::filesystem::path& root);
void WriteKorvaneSchoolReceipt(const std::filesystem::path& root, const KorvaneSchoolReceipt& receipt);

}  // namespace korvane
