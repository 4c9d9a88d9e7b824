/*
 * Admits one release of the tablet app before any APK reaches a tablet. ReadOnyxRelease fetches
 * the version's release.json, checks the KorvaneONX entry and builds an offer carrying the Android
 * version code. CheckVpsCompatibility asks the installer API whether that APK fits the school's
 * server build, re-reading the requirement once from the by-server snapshot when the release is
 * reported not ready. DownloadOnyxApk checks the offer again, then either reuses a verified cache
 * copy or streams the APK through a size-bounded sink. It asks once more before the file is
 * stored. Each fetch is a single GET with no retry.
 */
#include "onyx/uOnyxRelease.h"

#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneReceive.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"
#include "platform/Random.h"

#include <array>
#include <charconv>
#include <limits>

namespace korvane::onyx {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Bounds both the compatibility question and the by-server snapshot fetch.
constexpr milliseconds kProofTimeout{15'000};
constexpr std::string_view kInvalidApk = "Nieprawidłowy opis APK.";
constexpr std::string_view kApkIncomplete = "APK jest niekompletny lub niezgodny z wydaniem.";
constexpr std::string_view kProofUnreadable = "Nie odczytano potwierdzenia zgodności VPS. APK pozostaje bez zmian.";
constexpr std::string_view kVpsNotReady =
    "Najpierw zaktualizuj bazę VPS i zgodne pliki WWW. Nie uruchomiono aktualizacji tabletów.";

// A sink that refuses to grow past its bound before anything is written.
class EBoundExceeded : public SetupErrorKind<EBoundExceeded> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "EBoundExceeded"; }
};

class BoundedSink : public KorvaneDownloadSink {
public:
    BoundedSink(KorvaneDownloadSink& inner, std::uint64_t limit, std::string_view message)
        : inner_(inner), limit_(limit), message_(message) {}
    void Reset() override { inner_.Reset(); }
    void Write(std::span<const std::uint8_t> data) override {
        // The first test keeps limit_ - data.size() from wrapping. E.g. with limit 10 and 8 bytes
        // held, a 3-byte write fails (8 > 7), while a 2-byte write passes and fills the bound
        // exactly.
        if (data.size() > limit_ || inner_.Size() > limit_ - data.size()) throw EBoundExceeded(std::string(message_));
        inner_.Write(data);
    }
    std::uint64_t Size() const override { return inner_.Size(); }

private:
    KorvaneDownloadSink& inner_;
    std::uint64_t limit_;
    std::string_view message_;
};

constexpr milliseconds kReleaseTimeout{30'000};
constexpr milliseconds kApkTimeout{60'000};

// Gives the status FetchOnce attaches to a refused answer, and nothing for any other SetupError.
std::optional<int> HttpStatusOf(const SetupError& error) {
    auto found = error.Data().find("KorvaneHttpStatus");
    if (found == error.Data().end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int>();
}

// One GET of the download area, never retried (the operator retries from
// the window): status 200, the body into sink; `timeout` bounds the answer's
// header and every read. A refused status carries it as KorvaneHttpStatus.
void FetchOnce(OnyxCentral& central, const std::string& url, KorvaneDownloadSink& sink, milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    HttpResponse response = central.network.transport.Send(request, timeout);
    if (response.head.status != 200) {
        throw SetupError("HTTP " + std::to_string(response.head.status)).With("KorvaneHttpStatus", response.head.status);
    }
    std::array<std::uint8_t, 65'536> buffer{};
    for (;;) {
        // No value means the read timed out; zero bytes means the body ended.
        const std::optional<std::size_t> got = response.body->Read(buffer, timeout);
        if (!got) throw EKorvaneTransferInterrupted("Serwer nie odpowiedzial w wyznaczonym czasie. Ponow probe.");
        if (*got == 0) return;
        sink.Write(std::span<const std::uint8_t>(buffer.data(), *got));
    }
}

// GET of a release file into memory, bounded at 1 MiB.
std::string ReceiveReleaseJson(OnyxCentral& central, const std::string& url, milliseconds timeout) {
    KorvaneMemorySink memory;
    // Memory grows to at most 1 MiB; a larger release file throws EBoundExceeded with
    // kReleaseJsonTooLarge.
    BoundedSink bounded(memory, kOnyxMaxReleaseJson, kReleaseJsonTooLarge);
    FetchOnce(central, url, bounded, timeout);
    return memory.Data();
}

const Json* Member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Only JSON integers count; an unsigned value above the int64 maximum gives nothing rather than a
// wrapped negative number.
std::optional<std::int64_t> IntegerMember(const Json& object, std::string_view name) {
    const Json* value = Member(object, name);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto big = value->get<std::uint64_t>();
        if (big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(big);
    }
    return value->get<std::int64_t>();
}

// Uppercase hex fails, so callers that accept either case lower the text first.
bool IsSha256Lower(std::string_view text) {
    static const Regex pattern("^[a-f0-9]{64}\\z");
    return pattern.Matches(text);
}

std::string ApkFile(std::string_view version) {
    return "releases/" + std::string(version) + "/KorvaneONX/KorvaneONX-" + std::string(version) + ".apk";
}

struct VersionParts {
    std::uint64_t a = 0, b = 0, c = 0;
};

// Splits the three numbers of a version IsKorvaneVersion accepts, stepping over the one character
// after each of the first two; e.g. "0.2.3" gives 0, 2 and 3.
std::optional<VersionParts> SplitVersion(std::string_view version) {
    if (!IsKorvaneVersion(version)) return std::nullopt;
    VersionParts parts;
    std::uint64_t* out[] = {&parts.a, &parts.b, &parts.c};
    const char* at = version.data();
    const char* end = version.data() + version.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, error] = std::from_chars(at, end, *out[i]);
        if (error != std::errc()) return std::nullopt;  // too many digits for any code
        at = next + (i < 2 ? 1 : 0);
    }
    return parts;
}

// The echoed value of a member: its JSON kind and its text.
std::optional<std::pair<int, std::string>> Echo(const Json* value) {
    // Kind 0 is a string and 1 an integer, so an echoed "5" does not match a question's 5, while
    // the same integer stored as signed or unsigned does. Any other kind gives nothing and fails
    // the comparison.
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return std::pair{0, value->get<std::string>()};
    if (value->is_number_unsigned()) return std::pair{1, std::to_string(value->get<std::uint64_t>())};
    if (value->is_number_integer()) return std::pair{1, std::to_string(value->get<std::int64_t>())};
    return std::nullopt;
}

}  // namespace

std::string OnyxDownloadsBase() { return "https://" + std::string(net::CentralPlatformHost()) + "/downloads"; }

std::string OnyxInstallerApiUrl() { return "https://" + std::string(net::CentralPlatformHost()) + "/installer_api.php"; }

// E.g. version 0.2.3 build 5: 0*1,000,000 + 2*1,000 + 3 + 100 = 2,103; times 10,000 gives
// 21,030,000; plus 5 gives 21,030,005.
std::optional<std::int64_t> OnyxVersionCode(std::string_view version, std::int64_t build) {
    const std::optional<VersionParts> parts = SplitVersion(version);
    if (!parts || parts->b > 999 || parts->c > 999 || build < 1 || build > 9999) return std::nullopt;
    // Every step is checked: a version too large for a code is refused, never wrapped.
    std::uint64_t code = 0;
    if (__builtin_mul_overflow(parts->a, std::uint64_t{1'000'000}, &code)) return std::nullopt;
    // With b and c bounded to 999, the inner sum is at most 999,199, so only the steps into code
    // can overflow.
    if (__builtin_add_overflow(code, parts->b * 1'000 + parts->c + 100, &code)) return std::nullopt;
    if (__builtin_mul_overflow(code, std::uint64_t{10'000}, &code)) return std::nullopt;
    if (__builtin_add_overflow(code, static_cast<std::uint64_t>(build), &code)) return std::nullopt;
    if (code > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(code);
}

// Inverts the code above. E.g. 21,030,005 with version 0.2.3: 21,030,005 / 10,000 = 2,103, equal
// to the base, and the remainder 5 is the build. Another version, a remainder of 0, or a code
// outside 1 to kOnyxMaxVersionCode gives 0.
std::int64_t OnyxBuildFromVersionCode(std::string_view version, std::int64_t versionCode) {
    const std::optional<VersionParts> parts = SplitVersion(version);
    // The bound on a keeps the unchecked base arithmetic below from overflowing.
    if (!parts || parts->a > 2000 || parts->b > 999 || parts->c > 999) return 0;
    if (versionCode < 1 || versionCode > kOnyxMaxVersionCode) return 0;
    const auto base = static_cast<std::int64_t>(parts->a * 1'000'000 + parts->b * 1'000 + parts->c + 100);
    if (versionCode / 10'000 != base || versionCode % 10'000 == 0) return 0;
    return versionCode % 10'000;
}

Json ReadOnyxRelease(OnyxCentral& central, std::string_view version) {
    if (!IsKorvaneVersion(version)) throw SetupError("Brak potwierdzonej wersji szkoły.");
    const std::string v(version);

    std::string text;
    try {
        text = ReceiveReleaseJson(central, central.downloadsBase + "/releases/" + v + "/release.json", kReleaseTimeout);
    } catch (const SetupError& error) {
        // A refused status is reported with its number; any other failure, such as an oversized or
        // interrupted body, propagates unchanged.
        if (auto status = HttpStatusOf(error)) {
            throw SetupError("Nie odczytano wydania ONX (HTTP " + std::to_string(*status) + ").");
        }
        throw;
    }
    std::optional<Json> release = TryParseJson(text);
    // The last test also refuses a "version" member that is not a JSON string.
    if (!release || !release->is_object() || JsonString(*release, "version") != v ||
        !(*release)["version"].is_string()) {
        throw SetupError("Wykaz ONX ma inną wersję niż szkoła.");
    }

    const Json* components = Member(*release, "components");
    const Json* entry = components != nullptr ? Member(*components, "KorvaneONX") : nullptr;
    if (entry == nullptr || !entry->is_object()) throw SetupError(std::string(kInvalidApk));
    const Json* shaValue = Member(*entry, "sha256");
    // A sha256 in either letter case is lowered first; a missing or non-string one becomes empty
    // and fails the check below.
    const std::string sha256 = shaValue != nullptr && shaValue->is_string() ? AsciiLower(shaValue->get<std::string>()) : "";
    const std::optional<std::int64_t> size = IntegerMember(*entry, "size");
    const std::optional<std::int64_t> build = IntegerMember(*entry, "build");
    const Json* file = Member(*entry, "file");
    // The entry's file must equal the path ApkFile derives for this version, and the offer uses
    // that derived path.
    if (!IsSha256Lower(sha256) || !size || *size < 1 || *size > kOnyxMaxApkSize || !build || *build < 1 ||
        *build > 9999 || file == nullptr || !file->is_string() || file->get<std::string>() != ApkFile(v)) {
        throw SetupError(std::string(kInvalidApk));
    }

    const std::optional<std::int64_t> code = OnyxVersionCode(v, *build);
    if (!code) throw SetupError("Wersja " + v + " nie mieści się w numerze wersji Androida. Nie przygotowano APK.");
    // version_code is optional in the entry. When present, it must be an integer equal to the
    // computed code; a non-integer reads as nothing and fails the comparison.
    if (const Json* given = Member(*entry, "version_code"); given != nullptr) {
        if (IntegerMember(*entry, "version_code") != code) throw SetupError("Niezgodny numer Androida w wydaniu.");
    }

    const Json* srv = Member(*components, "KorvaneSRV");
    const Json* srvSha = srv != nullptr ? Member(*srv, "sha256") : nullptr;
    // Only a string sha256 is required here; CheckVpsCompatibility later requires lowercase hex.
    if (srvSha == nullptr || !srvSha->is_string()) {
        throw SetupError("Wykaz ONX nie zawiera paczki KorvaneSRV. Nie przygotowano APK.");
    }

    Json offer = Json::object();
    offer["package"] = std::string(kOnyxPackage);
    offer["version_name"] = v;
    offer["version_code"] = *code;
    offer["build"] = *build;
    offer["size"] = *size;
    offer["sha256"] = sha256;
    offer["file"] = ApkFile(v);
    // The cache name is derived from the content hash, as DownloadOnyxApk does for its cache
    // entry.
    offer["apk_file"] = "onx-" + sha256 + ".apk";
    offer["min_server_api"] = IntegerMember(*entry, "min_server_api").value_or(0);
    offer["srv_sha256"] = srvSha->get<std::string>();
    // Copied only when it is an object; without it, CheckVpsCompatibility refuses the offer.
    if (const Json* requirement = Member(*release, "vps_compatibility"); requirement && requirement->is_object()) {
        offer["vps_compatibility"] = *requirement;
    }
    // Refresh is allowed, so a release not yet ready gets one re-read of its requirement.
    CheckVpsCompatibility(central, offer, true);
    return offer;
}

void CheckVpsCompatibility(OnyxCentral& central, const Json& offer, bool allowRefresh) {
    const Json* requirement = Member(offer, "vps_compatibility");
    if (requirement == nullptr || !requirement->is_object() || IntegerMember(*requirement, "protocol") != 1) {
        throw SetupError("Brak wymagań VPS dla APK. Odśwież i ponownie zatwierdź aktualne wydanie w SETUP.");
    }
    // A fresh nonce for each question; the reply must echo it, so a reply to an earlier question
    // cannot pass for this one.
    const std::string nonce = NewGuid().Hex32();

    static const Regex versionPattern("^[0-9]+\\.[0-9]+\\.[0-9]+\\z");
    static const Regex contractPattern("^vps-[a-z0-9.-]{1,80}\\z");
    static const Regex noncePattern("^[a-f0-9]{32}\\z");
    const std::string contract = JsonString(*requirement, "contract");
    const std::string contractSha = JsonString(*requirement, "sha256");
    const std::int64_t build = IntegerMember(offer, "build").value_or(0);
    // Every value is checked before sending, so a malformed offer never reaches the installer API.
    if (!versionPattern.Matches(JsonString(offer, "version_name")) || !IsSha256Lower(JsonString(offer, "srv_sha256")) ||
        !IsSha256Lower(JsonString(offer, "sha256")) || !IsSha256Lower(contractSha) ||
        !contractPattern.Matches(contract) || !noncePattern.Matches(nonce) || build <= 0) {
        throw SetupError("Niekompletne wymagania VPS dla APK.");
    }

    Json question = Json::object();
    question["action"] = "compatibility";
    question["version"] = JsonString(offer, "version_name");
    question["srv_sha256"] = JsonString(offer, "srv_sha256");
    question["component"] = "KorvaneONX";
    question["artifact_sha256"] = JsonString(offer, "sha256");
    question["build"] = build;
    question["contract"] = contract;
    question["contract_sha256"] = contractSha;
    question["nonce"] = nonce;

    HttpRequest request;
    request.url = central.installerApi;
    request.method = "POST";
    request.body = WriteJson(question);
    HttpResponse response = central.network.transport.Send(request, kProofTimeout);
    // The body is read and parsed before the status is examined, so a refusal must also be a JSON
    // object; otherwise the check fails with kProofUnreadable.
    std::optional<std::string> text = ReadKorvaneBody(*response.body, kOnyxMaxProof, kProofTimeout, central.network.clock);
    if (!text) throw SetupError(std::string(kProofInvalid));
    std::optional<Json> reply = TryParseJson(*text);
    if (!reply || !reply->is_object()) throw SetupError(std::string(kProofUnreadable));

    if (response.head.status == 200) {
        // A 200 passes only when ok and compatible are true, protocol is 1, and each listed member
        // matches the question in kind and text.
        if (!JsonIsTrue(*reply, "ok") || !JsonIsTrue(*reply, "compatible")) {
            throw SetupError("Nie potwierdzono zgodności VPS z APK.");
        }
        if (IntegerMember(*reply, "protocol") != 1) throw SetupError("Nieznana odpowiedź kontroli VPS.");
        for (const char* name : {"version", "srv_sha256", "component", "artifact_sha256", "build", "contract",
                                 "contract_sha256", "nonce"}) {
            const auto echoed = Echo(Member(*reply, name));
            if (!echoed || echoed != Echo(Member(question, name))) {
                throw SetupError("Potwierdzenie VPS dotyczy innej paczki.");
            }
        }
        return;
    }
    const std::string code = JsonString(*reply, "code");
    // Refreshes at most once: the repeated check runs with allowRefresh false, so a second
    // not-ready answer ends as update_vps_not_ready.
    if (code == "VPS_RELEASE_NOT_READY" && allowRefresh) {
        const Json refreshed = RefreshOnyxRequirements(central, offer);
        CheckVpsCompatibility(central, refreshed, false);
        return;
    }
    if (code == "VPS_SCHEMA_NOT_READY" || code == "VPS_API_NOT_READY" || code == "VPS_CONTRACT_NOT_READY" ||
        code == "VPS_RELEASE_NOT_READY") {
        throw EOnyxUpdateAdmission("update_vps_not_ready", std::string(kVpsNotReady));
    }
    // Any other non-200 answer, with any code or none, becomes update_vps_unavailable.
    throw EOnyxUpdateAdmission("update_vps_unavailable",
                               "Centrala chwilowo nie potwierdziła aktualizacji. Próba zostanie ponowiona.");
}

// Fetches the snapshot for this version and server package. It must name the same version, server
// sha256, APK sha256 and build as the offer; any difference is update_release_changed.
Json RefreshOnyxRequirements(OnyxCentral& central, const Json& offer) {
    const std::string url = central.downloadsBase + "/releases/" + JsonString(offer, "version_name") + "/by-server/" +
                            JsonString(offer, "srv_sha256") + ".json";
    std::string text;
    try {
        text = ReceiveReleaseJson(central, url, kProofTimeout);
    } catch (const EBoundExceeded&) {
        throw;
    } catch (const SetupError&) {
        throw EOnyxUpdateAdmission("update_release_unavailable",
                                   "Nie odczytano bieżących wymagań zatwierdzonej aktualizacji.");
    }
    std::optional<Json> snapshot = TryParseJson(text);
    if (!snapshot || !snapshot->is_object()) {
        throw EOnyxUpdateAdmission("update_release_unavailable", "Nieprawidłowa odpowiedź o wydaniu.");
    }
    Json copy = offer;
    const Json* components = Member(*snapshot, "components");
    if (components == nullptr || !components->is_object()) {
        throw EOnyxUpdateAdmission("update_release_changed", "Nie odczytano wydania aktualizacji.");
    }
    const Json* srv = Member(*components, "KorvaneSRV");
    const Json* onx = Member(*components, "KorvaneONX");
    const Json* requirement = Member(*snapshot, "vps_compatibility");
    if (srv == nullptr || !srv->is_object() || onx == nullptr || !onx->is_object() || requirement == nullptr ||
        !requirement->is_object()) {
        throw EOnyxUpdateAdmission("update_release_changed", "Niekompletne wydanie aktualizacji.");
    }
    const Json* snapshotVersion = Member(*snapshot, "version");
    if (snapshotVersion == nullptr || !snapshotVersion->is_string() ||
        snapshotVersion->get<std::string>() != JsonString(copy, "version_name") ||
        JsonString(*srv, "sha256") != JsonString(copy, "srv_sha256") ||
        JsonString(*onx, "sha256") != JsonString(copy, "sha256") ||
        IntegerMember(*onx, "build") != IntegerMember(copy, "build")) {
        throw EOnyxUpdateAdmission("update_release_changed",
                                   "Zatwierdzony APK różni się od opublikowanego wydania. Odśwież aktualizacje "
                                   "tabletów w SETUP.");
    }
    // A requirement the offer already carries must match the snapshot's exactly as serialized
    // JSON; the returned copy carries the snapshot's requirement.
    if (const Json* own = Member(copy, "vps_compatibility"); own != nullptr && WriteJson(*own) != WriteJson(*requirement)) {
        throw EOnyxUpdateAdmission("update_release_unavailable",
                                   "Centrala nie potwierdziła opublikowanego wydania. Próba zostanie ponowiona.");
    }
    copy["vps_compatibility"] = *requirement;
    return copy;
}

fs::path DownloadOnyxApk(OnyxCentral& central, const Json& offer, const fs::path& cacheFolder) {
    static const Regex filePattern(
        "^releases/[0-9]+\\.[0-9]+\\.[0-9]+/KorvaneONX/KorvaneONX-[0-9]+\\.[0-9]+\\.[0-9]+\\.apk\\z");
    const std::string sha256 = JsonString(offer, "sha256");
    const std::optional<std::int64_t> size = IntegerMember(offer, "size");
    const std::string file = JsonString(offer, "file");
    // The offer arrives as a parameter, so its download fields are checked again here.
    if (!IsSha256Lower(sha256) || !size || *size < 1 || *size > kOnyxMaxApkSize || !filePattern.Matches(file)) {
        throw SetupError("Nieprawidłowy opis pobrania APK.");
    }
    // Compatibility is confirmed before anything is written to the cache.
    CheckVpsCompatibility(central, offer, true);

    platform::CreateDirectoriesNoLinks(cacheFolder);
    Json entry = Json::object();
    entry["file"] = "onx-" + sha256 + ".apk";
    entry["sha256"] = sha256;
    entry["size"] = *size;
    const fs::path target = KorvaneArtifactPath(cacheFolder, entry);
    std::error_code ec;
    // Anything at the path counts, a link included. A copy that passes TestKorvaneArtifact is
    // returned without downloading.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        if (TestKorvaneArtifact(target, entry)) return target;
        // Our own per-user cache: a damaged copy is downloaded again.
        fs::remove(target, ec);
    }

    const auto bytes = static_cast<std::uint64_t>(*size);
    const std::string url = central.downloadsBase + "/" + file;
    bool received = false;  // and confirmed again: what fails after it is the verification
    try {
        return StoreKorvaneArtifact(cacheFolder, entry, [&](KorvaneDownloadSink& sink) {
            // The bound is the size the offer declares, so a longer body fails with kApkTooLarge.
            BoundedSink bounded(sink, bytes, kApkTooLarge);
            try {
                FetchOnce(central, url, bounded, kApkTimeout);
            } catch (const EBoundExceeded&) {
                throw;
            } catch (const EKorvaneHttpRequest&) {
                throw;
            } catch (const EKorvaneTransferInterrupted&) {
                throw;
            } catch (const SetupError&) {
                // A refused status, a short body.
                throw EBoundExceeded(std::string(kApkIncomplete));
            }
            // Asked again before the file is published: the answer may have changed meanwhile.
            CheckVpsCompatibility(central, offer, true);
            // Set only after the body was written and the second check passed.
            received = true;
        });
    } catch (const EBoundExceeded& error) {
        // EBoundExceeded stays within this file, so it leaves as a plain SetupError with the same
        // message.
        throw SetupError(error.what());
    } catch (const SetupError&) {
        // A failure after the callback finished comes from storing or verifying the file, so it is
        // reported as an incomplete or mismatched APK.
        if (received) throw SetupError(std::string(kApkIncomplete));
        throw;
    }
}

}  // namespace korvane::onyx
