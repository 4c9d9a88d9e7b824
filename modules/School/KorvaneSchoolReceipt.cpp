/*
 * Reads and writes the school receipt in the installation root. Reading tolerates a missing file
 * but maps an oversized or malformed file to a receipt with an empty owner, which plan checking
 * treats as someone else's root. Ids are read as text whether stored as numbers or strings, and
 * written back as numbers when they are plain digits. Writing goes through an atomic replace.
 */
#include "modules/School/KorvaneSchoolReceipt.h"

#include "common/Json.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "platform/Files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// 1 MiB limit; a larger file is not parsed.
constexpr std::uintmax_t kMaxReceiptBytes = 1 << 20;

// Ids go back as numbers, as the central server gave them.
Json IdValue(const std::string& text) {
    // At most 18 digits always fits in a long long, so stoll cannot overflow. A value such as
    // "0012" is written back as 12, while longer or non-digit text stays a string.
    if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos) {
        return std::stoll(text);
    }
    return text;
}

}  // namespace

std::optional<KorvaneSchoolReceipt> ReadKorvaneSchoolReceipt(const fs::path& root) {
    const std::optional<std::string> text = platform::ReadFileLimited(root / kKorvaneSchoolReceiptName, kMaxReceiptBytes);
    if (!text) {
        std::error_code ec;
        // symlink_status makes a dangling link count as present. Only a path that truly does not
        // exist means there is no receipt.
        if (!fs::exists(fs::symlink_status(root / kKorvaneSchoolReceiptName, ec))) return std::nullopt;
        return KorvaneSchoolReceipt{.owner = {}};  // too large to be ours
    }
    const std::optional<Json> json = TryParseJson(*text);
    if (!json || !json->is_object()) return KorvaneSchoolReceipt{.owner = {}};
    KorvaneSchoolReceipt receipt;
    receipt.owner = JsonString(*json, "owner");
    receipt.status = JsonString(*json, "status");
    // school_id and server_id pass through KorvaneIdText, so both numeric and string forms read
    // back as text.
    for (auto [member, field] : {std::pair{"school_id", &receipt.schoolId}, {"server_id", &receipt.serverId}}) {
        if (const auto found = json->find(member); found != json->end()) *field = KorvaneIdText(*found);
    }
    receipt.rspo = JsonString(*json, "rspo");
    receipt.installationId = JsonString(*json, "installation_id");
    receipt.srvIdentitySha256 = JsonString(*json, "srv_identity_sha256");
    receipt.version = JsonString(*json, "version");
    if (const auto completed = json->find("completed"); completed != json->end() && completed->is_array()) {
        for (const auto& id : *completed) {
            // Non-string entries in completed are skipped rather than failing the read.
            if (id.is_string()) receipt.completed.push_back(id.get<std::string>());
        }
    }
    if (const auto port = json->find("database_port"); port != json->end() && port->is_number_integer()) {
        receipt.databasePort = port->get<int>();
    }
    return receipt;
}

void WriteKorvaneSchoolReceipt(const fs::path& root, const KorvaneSchoolReceipt& receipt) {
    Json json = Json::object();
    json["owner"] = receipt.owner;
    json["status"] = receipt.status;
    json["school_id"] = IdValue(receipt.schoolId);
    json["rspo"] = receipt.rspo;
    json["installation_id"] = receipt.installationId;
    json["srv_identity_sha256"] = receipt.srvIdentitySha256;
    json["server_id"] = IdValue(receipt.serverId);
    json["version"] = receipt.version;
    json["completed"] = receipt.completed;
    // database_port is omitted when unset, and reading leaves the field empty when it is missing
    // or not an integer.
    if (receipt.databasePort) json["database_port"] = *receipt.databasePort;
    // The JSON is written next to the receipt with a .tmp suffix and then replaces it, as the
    // header describes.
    platform::WriteFileAtomic(root / kKorvaneSchoolReceiptName, WriteJson(json), ".tmp");
}

}  // namespace korvane
