/*
 * Converts the pending-installation and school-context records to and from JSON and reads and
 * saves them through the setup state store. Every conversion to JSON returns a WipedJson because
 * it carries the token. Readers also hold the raw record in a WipedJson, so secrets are wiped
 * whether reading succeeds or throws. A missing or malformed required member throws the same
 * "incomplete record" SetupError, naming the member.
 */
#include "modules/School/KorvaneSchoolRecords.h"

#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneSetupState.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Incomplete(std::string_view name) {
    throw SetupError("Niepelny zapis instalacji: brak " + std::string(name) + ".");
}

// A record that is not an object counts as missing the member, instead of failing on find.
const Json& Member(const Json& record, std::string_view name) {
    const auto found = record.is_object() ? record.find(name) : record.end();
    if (found == record.end()) Incomplete(name);
    return *found;
}

// A present but empty string is treated as missing.
std::string Text(const Json& record, std::string_view name) {
    std::string value = JsonString(record, name);
    if (value.empty()) Incomplete(name);
    return value;
}

std::int64_t Number(const Json& record, std::string_view name) {
    const Json& value = Member(record, name);
    if (!value.is_number_integer()) Incomplete(name);
    return value.get<std::int64_t>();
}

// The range here is 1..65535, wider than the 1024 floor used when ports are chosen.
int Port(const Json& record, std::string_view name) {
    const std::int64_t value = Number(record, name);
    if (value < 1 || value > 65535) Incomplete(name);
    return static_cast<int>(value);
}

// An id the central server gave as a number or as digits.
std::string IdText(const Json& value) {
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The token must be a non-empty string. It is copied straight into a SecretText, so the only other
// copy is the wiped record.
SecretText Token(const Json& record) {
    const Json& value = Member(record, "token");
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) Incomplete("token");
    return SecretText::Copy(value.get_ref<const std::string&>());
}

}  // namespace

WipedJson KorvanePendingToJson(const KorvanePendingInstallation& pending) {
    WipedJson wiped(Json::object());
    Json& record = wiped.value;
    record["identity"] = KorvaneServerIdentityToJson(pending.identity);
    record["lan"] = pending.lan;
    record["ports"] = Json{{"http", pending.ports.http},
                           {"tls", pending.ports.tls},
                           {"live", pending.ports.live},
                           {"discovery", pending.ports.discovery}};
    record["wg_public_key"] = pending.wgPublicKey;
    // The token goes in through SetJsonSecret, not plain assignment.
    SetJsonSecret(record, "token", pending.token.View());
    record["replace"] = pending.replace;
    record["components"] = pending.components;
    record["school_id"] = pending.schoolId;
    record["manifest"] = pending.manifest;
    return wiped;
}

WipedJson KorvaneContextToJson(const KorvaneSchoolContext& context) {
    WipedJson wiped(Json::object());
    Json& record = wiped.value;
    record["bootstrap"] = context.bootstrap;
    record["identity"] = KorvaneServerIdentityToJson(context.identity);
    record["wg_public_key"] = context.wgPublicKey;
    SetJsonSecret(record, "token", context.token.View());
    record["tls_port"] = context.tlsPort;
    record["root"] = context.root.string();
    record["version"] = context.version;
    record["manifest"] = context.manifest;
    record["completed"] = context.completed;
    return wiped;
}

std::optional<KorvanePendingInstallation> ReadSetupPendingInstallation(const fs::path& state) {
    std::optional<Json> read = ReadSetupRecord(state / kKorvanePendingRecord);
    if (!read) return std::nullopt;
    // Wrapping the record wipes it when the function leaves, including when a member check throws
    // half-way.
    const WipedJson wiped(std::move(*read));
    const Json& record = wiped.value;
    KorvanePendingInstallation pending;
    pending.identity = KorvaneServerIdentityFromJson(Member(record, "identity"));
    pending.lan = Text(record, "lan");
    const Json& ports = Member(record, "ports");
    // Ports are read in http, tls, live, discovery order, matching the struct's members.
    pending.ports = {Port(ports, "http"), Port(ports, "tls"), Port(ports, "live"), Port(ports, "discovery")};
    pending.wgPublicKey = Text(record, "wg_public_key");
    pending.token = Token(record);
    pending.replace = Number(record, "replace");
    const Json& components = Member(record, "components");
    if (!components.is_array()) Incomplete("components");
    for (const auto& id : components) {
        if (!id.is_string()) Incomplete("components");
        pending.components.push_back(id.get<std::string>());
    }
    // school_id must be present but may be empty, for example when it is null.
    pending.schoolId = IdText(Member(record, "school_id"));
    pending.manifest = Member(record, "manifest");
    return pending;
}

void SaveSetupPendingInstallation(const fs::path& state, const KorvanePendingInstallation& pending) {
    // The temporary WipedJson lives until the full expression ends, so ProtectSetupRecord sees it
    // intact.
    ProtectSetupRecord(state / kKorvanePendingRecord, KorvanePendingToJson(pending).value);
}

std::optional<KorvaneSchoolContext> ReadSetupSchoolContext(const fs::path& state) {
    std::optional<Json> read = ReadSetupRecord(state / kKorvaneSchoolRecord);
    if (!read) return std::nullopt;
    const WipedJson wiped(std::move(*read));
    const Json& record = wiped.value;
    // Held wiped until every member is read: a record that fails half-way
    // leaves no copy of the bootstrap behind.
    WipedJson bootstrap(Member(record, "bootstrap"));
    if (!bootstrap.value.is_object()) Incomplete("bootstrap");
    KorvaneSchoolContext context;
    context.identity = KorvaneServerIdentityFromJson(Member(record, "identity"));
    context.wgPublicKey = JsonString(record, "wg_public_key");  // older attempts may lack it
    context.token = Token(record);
    context.tlsPort = Port(record, "tls_port");
    context.root = Text(record, "root");
    context.version = JsonString(record, "version");
    // The manifest is optional in the context and defaults to null.
    context.manifest = record.value("manifest", Json());
    context.completed = JsonIsTrue(record, "completed");
    // The bootstrap is moved out only after every other member has passed, so a throw leaves it in
    // the wiped holder.
    context.bootstrap = std::move(bootstrap.value);
    return context;
}

void SaveSetupSchoolContext(const fs::path& state, const KorvaneSchoolContext& context) {
    ProtectSetupRecord(state / kKorvaneSchoolRecord, KorvaneContextToJson(context).value);
}

}  // namespace korvane
