/*
 * Validates release manifests and answers questions about them. TestKorvaneManifest first checks
 * the top fields, protocol and profile. It then merges a "school_office" catalogue into the
 * components of a copy. Next it demands exactly the package set that the version and profile
 * require. Last it checks every entry's file, hash, size and, from 0.9.5, build number.
 * RequiredIds and OfficeIds both branch on 0.9.5, 0.9.8 and the teaching profile, and every
 * refusal is a SetupError with a fixed message.
 */
#include "modules/Downloads/KorvaneManifest.h"

#include "common/Errors.h"
#include "common/Regex.h"

#include <algorithm>
#include <set>
#include <vector>

namespace korvane {

namespace {

using Ids = std::vector<std::string_view>;

// Built once on first use and shared by every comparison.
const KorvaneVersion& V095() {
    static const KorvaneVersion v = KorvaneVersion::Of(0, 9, 5);
    return v;
}
const KorvaneVersion& V098() {
    static const KorvaneVersion v = KorvaneVersion::Of(0, 9, 8);
    return v;
}

[[noreturn]] void Refuse(std::string_view message) { throw SetupError(std::string(message)); }

// A JSON integer may be stored signed or unsigned, and both kinds are handled. A negative expected
// value never matches an unsigned one, and a non-integer number fails.
bool IsInteger(const Json& value, std::int64_t expected) {
    if (value.is_number_unsigned()) return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

// An integer in [low, high] of either JSON integer kind.
bool IsIntegerIn(const Json& value, std::int64_t low, std::int64_t high) {
    // A size of 5 stored unsigned against [1, max] passes. An unsigned value with a negative low
    // bound fails.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        return low >= 0 && n >= static_cast<std::uint64_t>(low) && n <= static_cast<std::uint64_t>(high);
    }
    if (!value.is_number_integer()) return false;
    auto n = value.get<std::int64_t>();
    return n >= low && n <= high;
}

bool IsLowerSha256(const Json& value) { return value.is_string() && IsKorvaneSha256(value.get_ref<const std::string&>()); }

std::set<std::string> KeysOf(const Json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// A duplicate in ids makes the set shorter than the list, so the test fails. Otherwise the
// object's keys must equal ids, with none missing or extra.
bool SameIds(const Json& object, const Ids& ids) {
    if (!object.is_object() || object.size() != ids.size()) return false;
    std::set<std::string> expected(ids.begin(), ids.end());
    return expected.size() == ids.size() && KeysOf(object) == expected;
}

const Json* Member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// True when the office catalogue lists the package.
bool Lists(const Json& office, std::string_view id) {
    const Json* packages = office.is_object() ? Member(office, "components") : nullptr;
    return packages != nullptr && packages->is_object() && packages->contains(id);
}

// The office ids school_office must list; the teaching set may leave
// KorvaneOffice out.
Ids OfficeIds(const KorvaneVersion& version, bool teaching, const Json& office) {
    // Teaching needs TCR, plus KorvaneOffice only when the catalogue lists it, so either catalogue
    // passes. Full from 0.9.8 needs four packages, and full before 0.9.8 needs TCR and
    // KorvaneOffice.
    if (teaching) return Lists(office, kKorvaneOffice) ? Ids{kKorvaneTCR, kKorvaneOffice} : Ids{kKorvaneTCR};
    if (version >= V098()) return {kKorvaneTCR, kKorvaneOffice, kKorvaneDIR, kKorvaneLIB};
    return {kKorvaneTCR, kKorvaneOffice};
}

Ids RequiredIds(const KorvaneVersion& version, bool teaching, const Json* office) {
    if (teaching) {
        // The teaching set leaves out ADM, TMS and SAL, and KorvaneOffice joins only as in
        // OfficeIds.
        Ids ids{kKorvaneSRV, kKorvaneBRD, kKorvaneONX, kKorvaneSETUP, kKorvaneTCR};
        if (office != nullptr && Lists(*office, kKorvaneOffice)) ids.push_back(kKorvaneOffice);
        return ids;
    }
    // A full 0.9.6 manifest with a catalogue needs these six, SAL, TCR and KorvaneOffice; without
    // a catalogue it needs seven, and before 0.9.5 only these six.
    Ids ids{kKorvaneSRV, kKorvaneADM, kKorvaneBRD, kKorvaneTMS, kKorvaneONX, kKorvaneSETUP};
    if (version < V095()) return ids;
    ids.push_back(kKorvaneSAL);
    if (version >= V098()) {
        ids.insert(ids.end(), {kKorvaneTCR, kKorvaneOffice, kKorvaneDIR, kKorvaneLIB});
    } else if (office != nullptr) {
        ids.insert(ids.end(), {kKorvaneTCR, kKorvaneOffice});
    }
    return ids;
}

// "releases/{version}/{id}/" and a file name below it; no backslash, colon,
// percent sign, question mark or number sign; no "." or ".." segment.
bool IsPackageFile(const Json& value, const std::string& version, std::string_view id) {
    if (!value.is_string()) return false;
    const std::string& file = value.get_ref<const std::string&>();
    const std::string prefix = "releases/" + version + "/" + std::string(id) + "/";
    // With version text "0.9.8" and id "TCR" the file must start with "releases/0.9.8/TCR/".
    if (!file.starts_with(prefix)) return false;
    if (file.find_first_of("\\:%?#") != std::string::npos) return false;
    // A package needs a file name: an entry naming a folder could never be
    // cached or verified.
    if (file.size() == prefix.size() || file.back() == '/') return false;
    std::size_t start = 0;
    // The "<=" also examines the segment after the last slash. "releases/0.9.8/TCR/a/../b.zip"
    // fails on "..".
    while (start <= file.size()) {
        std::size_t end = file.find('/', start);
        if (end == std::string::npos) end = file.size();
        std::string_view segment(file.data() + start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

void CheckPackage(const Json& entry, const KorvaneVersion& version, std::string_view id) {
    // Only from 0.9.5 is a build number of 1 to 9999 needed. A file, a lowercase hash and a size
    // of 1 to kKorvaneMaxPackageSize are needed in every version.
    if (version >= V095()) {
        const Json* build = entry.is_object() ? Member(entry, "build") : nullptr;
        if (build == nullptr || !IsIntegerIn(*build, 1, 9999)) Refuse("Brak prawidlowego numeru buildu programu.");
    }
    const Json* file = entry.is_object() ? Member(entry, "file") : nullptr;
    const Json* sha = entry.is_object() ? Member(entry, "sha256") : nullptr;
    const Json* size = entry.is_object() ? Member(entry, "size") : nullptr;
    if (file == nullptr || !IsPackageFile(*file, version.Text(), id) || sha == nullptr || !IsLowerSha256(*sha) ||
        size == nullptr || !IsIntegerIn(*size, 1, kKorvaneMaxPackageSize)) {
        Refuse("Nieprawidlowy plik/SHA-256/rozmiar w manifescie.");
    }
}

// the office catalogue, merged into components.
void MergeSchoolOffice(Json& result, const KorvaneVersion& version, bool teaching) {
    // A copy: adding components to result may move its members.
    const Json office = result["school_office"];
    constexpr std::string_view incomplete = "Niekompletny zestaw programow nauczyciela i administracji szkoly.";
    // A catalogue is refused before 0.9.5 or when it is not an object. Its schema must be the
    // integer 1 and its packages exactly OfficeIds.
    if (version < V095() || !office.is_object()) Refuse(incomplete);
    const Json* schema = Member(office, "schema");
    const Json* packages = Member(office, "components");
    if (schema == nullptr || !IsInteger(*schema, 1) || packages == nullptr ||
        !SameIds(*packages, OfficeIds(version, teaching, office))) {
        Refuse(incomplete);
    }
    // components is created when absent, so a catalogue can supply packages that the manifest
    // itself does not list.
    Json* components = result.contains("components") ? &result["components"] : nullptr;
    if (components == nullptr) {
        result["components"] = Json::object();
        components = &result["components"];
    }
    if (!components->is_object()) return;  // refused with the package set
    // A package already present must serialize identically. Equal duplicates are accepted once,
    // and differing ones are refused.
    for (auto it = packages->begin(); it != packages->end(); ++it) {
        auto existing = components->find(it.key());
        if (existing == components->end()) {
            (*components)[it.key()] = it.value();
        } else if (WriteJson(*existing) != WriteJson(it.value())) {
            Refuse("Sprzeczne paczki programu w manifescie.");
        }
    }
}

}  // namespace

Json TestKorvaneManifest(const Json& manifest, std::string_view channel) {
    // schema, channel, version.
    if (!manifest.is_object() || (channel != "beta" && channel != "stable")) Refuse(kKorvaneInvalidManifest);
    const Json* schema = Member(manifest, "schema");
    const Json* ownChannel = Member(manifest, "channel");
    const Json* versionText = Member(manifest, "version");
    if (schema == nullptr || !IsInteger(*schema, 1) || ownChannel == nullptr || !ownChannel->is_string() ||
        ownChannel->get<std::string>() != channel || versionText == nullptr || !versionText->is_string()) {
        Refuse(kKorvaneInvalidManifest);
    }
    std::optional<KorvaneVersion> version = KorvaneVersion::Parse(versionText->get<std::string>());
    if (!version) Refuse(kKorvaneInvalidManifest);

    // the installer protocol.
    if (const Json* protocol = Member(manifest, "installer_protocol"); protocol != nullptr && !IsInteger(*protocol, 1)) {
        // An absent "installer_protocol" passes; any value other than the integer 1 is refused.
        Refuse("To wydanie wymaga nowszego mechanizmu SETUP. Pobierz aktualny instalator.");
    }

    // the profile.
    const bool teaching = TestKorvaneTeachingProfile(manifest);

    // from 0.9.8 the office catalogue is required.
    const Json* office = Member(manifest, "school_office");
    // Before 0.9.8 a missing catalogue is allowed, and RequiredIds then leaves the office packages
    // out.
    if (*version >= V098() && office == nullptr) Refuse("Wydanie 0.9.8 wymaga kompletu TCR, ADM, DIR i LIB.");

    // Merging works on a copy, so the input stays unchanged. office still points into that input,
    // which RequiredIds reads.
    Json result = manifest;
    if (office != nullptr) MergeSchoolOffice(result, *version, teaching);

    // exactly the required package set.
    const Ids required = RequiredIds(*version, teaching, office);
    const Json* components = Member(result, "components");
    // An extra or missing package, or components that are not an object, are refused.
    if (components == nullptr || !SameIds(*components, required)) {
        Refuse("Wydanie nie zawiera zgodnego kompletu programow.");
    }

    // every package entry.
    for (std::string_view id : required) CheckPackage((*components)[std::string(id)], *version, id);
    // The result carries the merged components, so callers use it rather than their input.
    return result;
}

bool TestKorvaneTeachingProfile(const Json& manifest) {
    const Json* profile = manifest.is_object() ? Member(manifest, "profile") : nullptr;
    // No profile means a full release.
    if (profile == nullptr) return false;
    // A non-string or unknown profile name is refused rather than treated as full.
    if (!profile->is_string()) Refuse("Nieznany zakres wydania.");
    const std::string& name = profile->get_ref<const std::string&>();
    if (name == "full") return false;
    if (name != "teaching") Refuse("Nieznany zakres wydania.");
    const Json* versionText = Member(manifest, "version");
    std::optional<KorvaneVersion> version =
        versionText != nullptr && versionText->is_string() ? KorvaneVersion::Parse(versionText->get<std::string>())
                                                           : std::nullopt;
    if (!version) Refuse(kKorvaneInvalidManifest);
    // Teaching requires a parsable version of at least 0.9.8.
    if (*version < V098()) Refuse("Zestaw lekcyjny wymaga wersji 0.9.8.");
    return true;
}

bool IsKorvaneSha256(std::string_view text) {
    // Lowercase only, anchored at both ends; "\z" also refuses a trailing newline, and an
    // uppercase hash fails.
    static const Regex pattern(R"(^[a-f0-9]{64}\z)");
    return pattern.Matches(text);
}

KorvaneVersion KorvaneManifestVersion(const Json& manifest) {
    const Json* text = manifest.is_object() ? Member(manifest, "version") : nullptr;
    std::optional<KorvaneVersion> version =
        text != nullptr && text->is_string() ? KorvaneVersion::Parse(text->get<std::string>()) : std::nullopt;
    // Any manifest without a parsable version string gets the invalid-manifest message.
    if (!version) Refuse(kKorvaneInvalidManifest);
    return *version;
}

bool HasKorvaneSchoolOffice(const Json& manifest) {
    return manifest.is_object() && Member(manifest, "school_office") != nullptr;
}

bool KorvaneSchoolOfficeLists(const Json& manifest, std::string_view id) {
    const Json* office = manifest.is_object() ? Member(manifest, "school_office") : nullptr;
    return office != nullptr && Lists(*office, id);
}

std::vector<std::string> KorvanePackageIds(const Json& manifest) {
    std::vector<std::string> ids;
    const Json* components = manifest.is_object() ? Member(manifest, "components") : nullptr;
    // The result is empty when there is no components object, so unvalidated input yields no ids
    // rather than an error.
    if (components == nullptr || !components->is_object()) return ids;
    for (auto it = components->begin(); it != components->end(); ++it) ids.push_back(it.key());
    return ids;
}

}  // namespace korvane
