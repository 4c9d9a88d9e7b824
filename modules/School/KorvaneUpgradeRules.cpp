/*
 * Decides the machine-independent steps of a school upgrade from release manifests and an upgrade
 * journal held as JSON. Manifest lookups go through Entry, which prefers the top-level components
 * map and falls back to the school_office catalogue, so the rules treat a program listed in either
 * place alike. The binding decides who may resume, the newer and companion tests decide whether a
 * release is taken, the component list and the refresh shape the journal, and the abandonable test
 * says when it may still be dropped. Refusals are SetupError exceptions carrying the Polish user
 * message.
 */
#include "modules/School/KorvaneUpgradeRules.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneSignedMessages.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"

#include <algorithm>
#include <cstdio>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Returns a shared empty object when the manifest is not an object or has no object-valued
// components, so callers may find or iterate without further checks.
const Json& Components(const Json& manifest) {
    static const Json none = Json::object();
    const auto found = manifest.is_object() ? manifest.find("components") : manifest.end();
    return found != manifest.end() && found->is_object() ? *found : none;
}

// A top-level entry wins over one with the same id in the office catalogue; a non-object value at
// either place counts as absent.
const Json* Entry(const Json& manifest, const std::string& id) {
    const Json& components = Components(manifest);
    const auto found = components.find(id);
    if (found != components.end() && found->is_object()) return &*found;
    const auto office = manifest.is_object() ? manifest.find("school_office") : manifest.end();
    if (office == manifest.end() || !office->is_object()) return nullptr;
    const auto inner = office->find("components");
    if (inner == office->end() || !inner->is_object()) return nullptr;
    const auto listed = inner->find(id);
    return listed != inner->end() && listed->is_object() ? &*listed : nullptr;
}

// 0 stands both for no entry and for a missing or non-integer build, so callers treat 0 as
// unknown.
std::int64_t Build(const Json* entry) {
    if (!entry) return 0;
    const auto build = entry->find("build");
    return build != entry->end() && build->is_number_integer() ? build->get<std::int64_t>() : 0;
}

// Top-level ids first, office ids added only when new, then sorted, so two manifests compare equal
// regardless of key order or of where an id is listed. Example: components {B} and office {A, B}
// give [A, B].
std::vector<std::string> Ids(const Json& manifest) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : Components(manifest).items()) ids.push_back(id);
    const auto office = manifest.is_object() ? manifest.find("school_office") : manifest.end();
    if (office != manifest.end() && office->is_object()) {
        const auto inner = office->find("components");
        if (inner != office->end() && inner->is_object()) {
            for (const auto& [id, entry] : inner->items()) {
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Exact, case-sensitive comparison with string elements; anything that is not an array lists
// nothing.
bool Listed(const Json& list, const std::string& value) {
    return list.is_array() && std::find(list.begin(), list.end(), Json(value)) != list.end();
}

// snprintf gives for example 1234567.89; the integer digits are grouped in threes from the right
// with no-break spaces and the dot becomes a comma, giving 1 234 567,89. The sign is kept outside
// the grouping, so -1234.5 gives -1 234,50.
std::string TwoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string plain = text;
    const auto dot = plain.find('.');
    std::string whole = plain.substr(0, dot);
    const std::string fraction = plain.substr(dot + 1);
    const bool negative = !whole.empty() && whole.front() == '-';
    if (negative) whole.erase(0, 1);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // (whole.size() - i) % 3 == 0 puts a separator before each digit that starts a group of
        // three counted from the right.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += "\u00a0";
        grouped += whole[i];
    }
    return (negative ? "-" : "") + grouped + "," + fraction;
}

// Binary gibibytes: 1073741824 bytes give 1.00.
double Gib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

}  // namespace

std::string KorvaneSrvSha256(const Json& manifest) {
    // Looks in both places Entry searches, so an SRV listed only in the office catalogue still
    // yields its hash.
    const Json* srv = Entry(manifest, "KorvaneSRV");
    return srv ? JsonString(*srv, "sha256") : std::string();
}

std::string GetSetupUpgradeBinding(const SecretText& code, const Json& auth, bool administrator,
                                   const std::string& installationId) {
    // An installed-mode binding ties the upgrade to this installation only and needs the
    // administrator flag; no key or login enters it.
    if (JsonString(auth, "mode") == "installed") {
        if (!administrator) throw SetupError("Wymagana zgoda administratora Windows.");
        return "installed:" + installationId;
    }
    const std::string login(Trim(JsonString(auth, "login")));
    if (login.empty()) throw SetupError("Zaloguj sie kontem nauczyciela.");
    // The key is normalised first, so different typings of the same key give the same binding; the
    // joined text is moved into a SecretText before hashing.
    const SecretText normalised = NormalizeKorvaneCode(code.View());
    std::string text;
    text.reserve(normalised.Size() + 1 + login.size());
    text.append(normalised.View());
    text += '|';
    text += login;
    const SecretText material(std::move(text));
    return Sha256Hex(material.View());
}

bool TestSetupNewerSchool(const Json& source, const Json& target, const std::string& heldBack) {
    const auto from = KorvaneVersion::Parse(JsonString(source, "version"));
    const auto to = KorvaneVersion::Parse(JsonString(target, "version"));
    // An unparsable version on either side is never newer.
    if (!from || !to) return false;
    // A version difference decides on its own; the checks below apply only to equal versions.
    if (*to != *from) return *to > *from;
    const std::string targetSrv = KorvaneSrvSha256(target);
    // Same version with the same SRV hash, or a target without an SRV hash, means nothing new.
    if (targetSrv.empty() || targetSrv == KorvaneSrvSha256(source)) return false;
    if (!heldBack.empty() && EqualsIgnoreAsciiCase(heldBack, targetSrv)) return false;
    const std::int64_t installed = Build(Entry(source, "KorvaneSRV"));
    const std::int64_t offered = Build(Entry(target, "KorvaneSRV"));
    // current_only allows an equal build, otherwise the build must rise. Example: installed 12 and
    // offered 12 is newer only with current_only; offered 11 is never newer.
    return JsonIsTrue(target, "current_only") ? offered >= installed : offered > installed;
}

void AssertSetupReleaseCompanions(const Json& target, const Json& pinned) {
    // Version and the sorted id list must agree before any hash is compared.
    if (JsonString(target, "version") != JsonString(pinned, "version") || Ids(target) != Ids(pinned)) {
        throw SetupError("Niezgodny komplet wydania.");
    }
    for (const std::string& id : Ids(target)) {
        const Json* a = Entry(target, id);
        const Json* b = Entry(pinned, id);
        // Only the installer may differ, and then only as a strictly later known build: pointer 7
        // over snapshot 5 passes, 5 over 5 or any build 0 is refused.
        if (JsonString(*a, "sha256") == JsonString(*b, "sha256")) continue;
        if (id != "KorvaneSETUP") throw SetupError("Niezgodny komplet wydania.");
        const std::int64_t pointerBuild = Build(a), snapshotBuild = Build(b);
        if (pointerBuild == 0 || snapshotBuild == 0 || pointerBuild <= snapshotBuild) {
            throw SetupError("Niezgodny build instalatora.");
        }
    }
}

std::vector<std::string> GetSetupUpgradeComponents(const fs::path& root, const Json& target) {
    // KorvaneSRV is always first in the list, whatever root holds.
    std::vector<std::string> components{"KorvaneSRV"};
    const bool teaching = JsonString(target, "profile") == "teaching";
    const bool office = HasKorvaneSchoolOffice(target);
    std::vector<std::string> candidates;
    std::error_code ec;
    // The error_code form means a root that cannot be opened yields no candidates instead of
    // throwing.
    for (const auto& folder : fs::directory_iterator(root, ec)) {
        const std::string id = folder.path().filename().string();
        if (id == "KorvaneSRV" || !IsKorvaneClosableProgram(id)) continue;
        // Links and non-folders are skipped, and only folders holding a receipt entry, checked
        // without following links, become candidates.
        if (!folder.is_directory(ec) || folder.is_symlink(ec)) continue;
        if (!fs::exists(fs::symlink_status(folder.path() / std::string(kKorvaneReceiptName), ec))) continue;
        candidates.push_back(id);
    }
    // Sorted so the returned order and the first refusal do not depend on directory order.
    std::sort(candidates.begin(), candidates.end());
    for (const std::string& id : candidates) {
        const auto receipt = packages::ReadPackageReceipt(root / id);
        // A receipt that cannot be read or is not owned by this id stops the upgrade instead of
        // skipping a program that is installed.
        if (!receipt || !packages::IsOwnedReceipt(*receipt, id)) {
            throw SetupError("Nie potwierdzono instalacji " + id);
        }
        // With an office catalogue KorvaneADM is upgraded as KorvaneTCR; the check below keeps the
        // list free of duplicates when two folders map to the same id.
        const std::string mapped = id == "KorvaneADM" && office ? "KorvaneTCR" : id;
        if (!Entry(target, mapped)) {
            if (teaching) continue;
            throw SetupError("Wydanie nie zawiera zainstalowanego programu " + id);
        }
        if (std::find(components.begin(), components.end(), mapped) == components.end()) components.push_back(mapped);
    }
    return components;
}

Json RefreshSetupUpgradeTarget(const Json& journal, const Json& current) {
    const Json& target = journal.at("target");
    // Only a current_only set for the very version the journal started may replace its target.
    if (JsonString(current, "version") != JsonString(target, "version") || !JsonIsTrue(current, "current_only")) {
        throw SetupError("Nie potwierdzono aktualnego zestawu dla rozpoczetej wersji.");
    }
    const std::string phase = JsonString(journal, "phase");
    const std::string oldSrv = KorvaneSrvSha256(target);
    const bool srvChanged = KorvaneSrvSha256(current) != oldSrv;
    // testedSql: the new set declares its SQL tested as an upgrade from the old SRV hash.
    const bool testedSql = Listed(current.value("sql_upgrade_from_srv_sha256", Json()), oldSrv);
    // During "prepare" a changed SRV passes; in any later phase the old hash must be listed as
    // compatible or as SQL-tested.
    if (srvChanged && phase != "prepare" && !Listed(current.value("compatible_srv_sha256", Json()), oldSrv) &&
        !testedSql) {
        throw SetupError(
            "Nowy zestaw nie potwierdza zgodnosci plikow bazy z rozpoczeta aktualizacja. Zachowano stan i kopie.");
    }
    bool changed = false;
    // Every journal component must exist in the new set; changed turns true when any was absent
    // from the old target or its hash differs.
    for (const auto& id : journal.at("components")) {
        const std::string name = id.get<std::string>();
        const Json* now = Entry(current, name);
        if (!now) throw SetupError("Brak programu " + name + " w aktualnym zestawie.");
        const Json* before = Entry(target, name);
        changed = changed || !before || JsonString(*before, "sha256") != JsonString(*now, "sha256");
    }
    // The journal is copied whole; only target and possibly phase are replaced.
    Json refreshed = journal;
    refreshed["target"] = current;
    if (changed) {
        // "backup" re-enters after the snapshot: the new set's SQL runs over
        // the current database; nothing is restored and nothing dumped again.
        if (srvChanged && testedSql &&
            (phase == "database" || phase == "programs" || phase == "verified" || phase == "refresh-programs")) {
            refreshed["phase"] = "backup";
        } else if (phase == "programs" || phase == "verified") {
            // Programs already placed or verified are laid down again from the new set; earlier
            // phases simply continue with it. Example: phase "database", same SRV, one program
            // hash changed: the phase stays "database".
            refreshed["phase"] = "refresh-programs";
        }
    }
    return refreshed;
}

bool TestSetupUpgradeAbandonable(const Json& journal, const Json& installedSrv) {
    const std::string phase = JsonString(journal, "phase");
    const bool untouched =
        phase == "prepare" || (phase == "backup" && JsonString(journal, "schema_upgrade") == "not-started");
    // Non-object inputs and a receipt not owned by KorvaneSRV always refuse abandoning.
    if (!untouched || !journal.is_object() || !installedSrv.is_object() || !packages::IsOwnedReceipt(installedSrv, "KorvaneSRV")) return false;
    const auto source = journal.find("source");
    const std::string sourceSrv = source != journal.end() ? KorvaneSrvSha256(*source) : std::string();
    // An empty source hash never matches, so a journal without a source SRV cannot be abandoned.
    return !sourceSrv.empty() && EqualsIgnoreAsciiCase(JsonString(installedSrv, "sha256"), sourceSrv);
}

std::string SetupDiskSpaceText(const std::string& drive, std::uint64_t required, std::uint64_t available,
                               const std::string& purpose) {
    // Clamped to 0 when enough is available, so the unsigned subtraction never wraps. Example: 5
    // GiB needed, 2 GiB free gives "brakuje 3,00 GiB".
    const std::uint64_t missing = required > available ? required - available : 0;
    return "Dysk " + drive + ": potrzeba " + TwoDecimals(Gib(required)) + " GiB, dostepne " +
           TwoDecimals(Gib(available)) + " GiB, brakuje " + TwoDecimals(Gib(missing)) + " GiB. " + purpose;
}

}  // namespace korvane
