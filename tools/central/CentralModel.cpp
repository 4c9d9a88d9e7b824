/*
 * Converts the platform data file to and from the CentralModel structs. LoadModel reads the file
 * under a size cap, parses it and passes it to ModelFromJson, which builds schools, installations,
 * leases and counters through small typed readers. Those readers fall back on absent or null
 * members and throw SetupError on a wrong type. ModelToJson writes the fields back under the same
 * names, so its output loads again through ModelFromJson, with codes already normalised.
 */
#include "tools/central/CentralModel.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Files.h"

namespace korvane::central {

namespace {

// Byte limit (16 MiB) handed to ReadFileLimited when the data file is loaded.
constexpr std::uintmax_t kMaxDataFile = 16 * 1024 * 1024;

// Absent and null both yield the fallback; any other non-string value throws SetupError naming the
// member, so a number where text belongs stops the load rather than being converted.
std::string Str(const Json& object, const char* name, std::string fallback = {}) {
    if (!object.contains(name) || object[name].is_null()) return fallback;
    if (!object[name].is_string()) {
        throw SetupError(std::string("Dane platformy: pole ") + name + " musi być tekstem.");
    }
    return object[name].get<std::string>();
}

// Same rules as Str for whole numbers: a value such as 3.5 or "12" throws instead of being
// truncated or parsed.
std::int64_t Int(const Json& object, const char* name, std::int64_t fallback = 0) {
    if (!object.contains(name) || object[name].is_null()) return fallback;
    if (!object[name].is_number_integer()) {
        throw SetupError(std::string("Dane platformy: pole ") + name + " musi być liczbą całkowitą.");
    }
    return object[name].get<std::int64_t>();
}

// Unlike Str and Int, a present member gets no null check; every element must be a string or
// SetupError is thrown.
std::vector<std::string> Strings(const Json& object, const char* name) {
    std::vector<std::string> out;
    if (!object.contains(name)) return out;
    for (const auto& item : object[name]) {
        if (!item.is_string()) throw SetupError(std::string("Dane platformy: ") + name + " zawiera nie-tekst.");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Every member is optional: missing text becomes empty, missing numbers 0, and status falls back
// to registered. aktywny is read as 64-bit and narrowed to int.
Installation InstallationFromJson(const Json& j) {
    Installation i;
    i.installationId = Str(j, "installation_id");
    i.serverId = Int(j, "server_id");
    i.status = Str(j, "status", "registered");
    i.aktywny = static_cast<int>(Int(j, "aktywny"));
    i.certificate = Str(j, "certificate");
    i.fingerprint = Str(j, "fingerprint");
    i.lanEndpoint = Str(j, "lan_endpoint");
    i.srvPort = Int(j, "srv_port");
    i.wgPublicKey = Str(j, "wg_public_key");
    i.wgAddress = Str(j, "wg_address");
    i.tokenSha256 = Str(j, "token_sha256");
    i.gatewayKey = Str(j, "gateway_key");
    i.replaceServerId = Int(j, "replace_server_id");
    i.replacedBy = Int(j, "replaced_by");
    return i;
}

Json InstallationToJson(const Installation& i) {
    return Json{{"installation_id", i.installationId}, {"server_id", i.serverId}, {"status", i.status},
                {"aktywny", i.aktywny}, {"certificate", i.certificate}, {"fingerprint", i.fingerprint},
                {"lan_endpoint", i.lanEndpoint}, {"srv_port", i.srvPort}, {"wg_public_key", i.wgPublicKey},
                {"wg_address", i.wgAddress}, {"token_sha256", i.tokenSha256}, {"gateway_key", i.gatewayKey},
                {"replace_server_id", i.replaceServerId}, {"replaced_by", i.replacedBy}};
}

// The key and both recovery code lists pass through NormaliseCode before the check at the end. So
// a key typed as five groups of five joined by four hyphens (29 characters) becomes 25 characters
// and passes.
School SchoolFromJson(const Json& j) {
    School s;
    s.schoolId = Int(j, "school_id");
    s.name = Str(j, "name");
    s.rspo = Str(j, "rspo");
    s.key = NormaliseCode(Str(j, "key"));
    for (auto& code : Strings(j, "recovery_codes")) s.recoveryCodes.push_back(NormaliseCode(code));
    for (auto& code : Strings(j, "used_recovery_codes")) s.usedRecoveryCodes.push_back(NormaliseCode(code));
    s.adminEmail = Str(j, "admin_email");
    s.installerPin = Str(j, "installer_pin");
    s.schoolPassword = Str(j, "school_password");
    s.servicePassword = Str(j, "service_password");
    s.channel = Str(j, "channel", "stable");
    if (j.contains("teachers")) {
        for (const auto& t : j["teachers"]) {
            s.teachers.push_back({Str(t, "login"), Str(t, "password"), JsonBool(t, "active", true)});
        }
    }
    // A release that is absent, null or not an object leaves the optional empty.
    if (j.contains("release") && j["release"].is_object()) {
        const auto& r = j["release"];
        s.release = SchoolRelease{Str(r, "version"), Str(r, "channel", "stable"), Str(r, "srv_sha256"),
                                  JsonBool(r, "school_office"), Str(r, "profile")};
    }
    if (j.contains("installations")) {
        for (const auto& i : j["installations"]) s.installations.push_back(InstallationFromJson(i));
    }
    // A school_id of 0 or less, an empty rspo, or a normalised key of any other length rejects the
    // whole model.
    if (s.schoolId <= 0 || s.rspo.empty() || s.key.size() != 25) {
        throw SetupError("Dane platformy: szkoła wymaga school_id, rspo i klucza z 25 znaków.");
    }
    return s;
}

// Mirror of SchoolFromJson. An absent release is written as null, which SchoolFromJson skips, so
// the optional is still empty after a reload.
Json SchoolToJson(const School& s) {
    Json teachers = Json::array();
    for (const auto& t : s.teachers) {
        teachers.push_back({{"login", t.login}, {"password", t.password}, {"active", t.active}});
    }
    Json installations = Json::array();
    for (const auto& i : s.installations) installations.push_back(InstallationToJson(i));
    Json release = nullptr;
    if (s.release) {
        release = {{"version", s.release->version}, {"channel", s.release->channel},
                   {"srv_sha256", s.release->srvSha256}, {"school_office", s.release->schoolOffice},
                   {"profile", s.release->profile}};
    }
    return Json{{"school_id", s.schoolId}, {"name", s.name}, {"rspo", s.rspo}, {"key", s.key},
                {"recovery_codes", s.recoveryCodes}, {"used_recovery_codes", s.usedRecoveryCodes},
                {"admin_email", s.adminEmail}, {"installer_pin", s.installerPin},
                {"school_password", s.schoolPassword}, {"service_password", s.servicePassword},
                {"channel", s.channel}, {"teachers", teachers}, {"release", release},
                {"installations", installations}};
}

}  // namespace

// Drops hyphens, spaces and tabs anywhere, then upper-cases: "abcde-12345" becomes "ABCDE12345".
// Other characters are kept.
std::string NormaliseCode(std::string_view code) {
    std::string out;
    for (const char c : code) {
        if (c == '-' || c == ' ' || c == '\t') continue;
        out.push_back(c);
    }
    return AsciiUpper(out);
}

// Members missing from the file keep a fresh CentralModel's defaults, because those are passed as
// fallbacks. For example, a file without next_server_id starts numbering at 1000.
CentralModel ModelFromJson(const Json& data) {
    if (!data.is_object()) throw SetupError("Dane platformy muszą być obiektem JSON.");
    CentralModel model;
    model.publicSite = Str(data, "public_site", model.publicSite);
    if (data.contains("vps") && data["vps"].is_object()) {
        model.vps.publicKey = Str(data["vps"], "public_key");
        model.vps.endpoint = Str(data["vps"], "endpoint");
    }
    if (data.contains("vps_contracts") && data["vps_contracts"].is_object()) {
        // Each contract becomes a name and sha256 pair, in the order the object iterates; a
        // non-text value throws.
        for (const auto& [name, sha] : data["vps_contracts"].items()) {
            if (!sha.is_string()) throw SetupError("Dane platformy: vps_contracts zawiera nie-tekst.");
            model.contracts.emplace_back(name, sha.get<std::string>());
        }
    }
    if (data.contains("schools")) {
        for (const auto& s : data["schools"]) model.schools.push_back(SchoolFromJson(s));
    }
    if (data.contains("leases")) {
        for (const auto& l : data["leases"]) {
            model.leases.push_back({Str(l, "installation_id"), Str(l, "maintenance_id"), Int(l, "expires"),
                                    JsonBool(l, "ended")});
        }
    }
    model.nextServerId = Int(data, "next_server_id", model.nextServerId);
    model.nextTunnelHost = Int(data, "next_tunnel_host", model.nextTunnelHost);
    return model;
}

Json ModelToJson(const CentralModel& model) {
    Json contracts = Json::object();
    // Contracts go back into an object keyed by name, so two pairs with the same name would keep
    // only the later sha256.
    for (const auto& [name, sha] : model.contracts) contracts[name] = sha;
    Json schools = Json::array();
    for (const auto& s : model.schools) schools.push_back(SchoolToJson(s));
    Json leases = Json::array();
    for (const auto& l : model.leases) {
        leases.push_back({{"installation_id", l.installationId}, {"maintenance_id", l.maintenanceId},
                          {"expires", l.expires}, {"ended", l.ended}});
    }
    return Json{{"public_site", model.publicSite},
                {"vps", {{"public_key", model.vps.publicKey}, {"endpoint", model.vps.endpoint}}},
                {"vps_contracts", contracts}, {"schools", schools}, {"leases", leases},
                {"next_server_id", model.nextServerId}, {"next_tunnel_host", model.nextTunnelHost}};
}

// Three failures, each a SetupError: ReadFileLimited yielding nothing, text that is not JSON, and
// anything ModelFromJson rejects.
CentralModel LoadModel(const std::filesystem::path& file) {
    const auto text = platform::ReadFileLimited(file, kMaxDataFile);
    if (!text) throw SetupError("Nie odczytano danych platformy: " + file.string());
    const auto json = TryParseJson(*text);
    if (!json) throw SetupError("Dane platformy nie są poprawnym JSON: " + file.string());
    return ModelFromJson(*json);
}

}  // namespace korvane::central
