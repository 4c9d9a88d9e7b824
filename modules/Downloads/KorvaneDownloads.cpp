/*
 * Fetches and validates the three kinds of release manifest, and saves single packages into the
 * cache. Each public function resolves and asserts the origin, then fetches its manifest through
 * DownloadManifest. Then it runs TestKorvaneManifest plus its own version, hash or flag checks.
 * SaveKorvaneArtifact validates a manifest again, asks the live compatibility check and hands the
 * download to StoreKorvaneArtifact.
 */
#include "modules/Downloads/KorvaneDownloads.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneReceive.h"
#include "modules/Downloads/KorvaneReleaseTrust.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"

namespace korvane {

namespace {

std::string OriginOrDefault(std::string_view origin) {
    return origin.empty() ? DefaultKorvaneOrigin() : std::string(origin);
}

// Text the parser refuses gets the same invalid-manifest message that content validation throws.
Json ParseManifest(const std::string& text) {
    std::optional<Json> parsed = TryParseJsonUnique(text);
    if (!parsed) throw SetupError(std::string(kKorvaneInvalidManifest));
    return *std::move(parsed);
}

// With no trust object or an empty key set, manifests are taken without signature, statement or
// channel-version checks.
bool Checks(const KorvaneNetwork& network) { return network.trust && !network.trust->keys.empty(); }

// The signature file beside a manifest; nothing when it is not published.
std::optional<std::string> DownloadSignature(KorvaneNetwork& network, const std::string& url) {
    KorvaneMemorySink sink;
    // Only HTTP 404 means the signature is not published. Any other failure is rethrown, and a
    // larger signature than kMaxReleaseSignatureFile is not read.
    try {
        ReceiveKorvaneDownload(network, url + std::string(kReleaseSignatureSuffix), sink, kMaxReleaseSignatureFile);
    } catch (const SetupError& error) {
        auto status = error.Data().find("KorvaneHttpStatus");
        if (status != error.Data().end() && *status == 404) return std::nullopt;
        throw;
    }
    return sink.Data();
}

// A manifest below the origin base, checked against the installer's release
// keys when it carries any.
struct DownloadedManifest {
    Json json;
    std::optional<ReleaseStatement> statement;
};

DownloadedManifest DownloadManifest(KorvaneNetwork& network, const std::string& base, const std::string& url) {
    KorvaneMemorySink sink;
    ReceiveKorvaneDownload(network, url, sink, kKorvaneMaxManifestBytes);
    DownloadedManifest manifest;
    if (Checks(network)) {
        const std::string path = url.substr(base.size());
        // The signature is checked over the raw bytes before any parsing.
        manifest.statement = VerifyKorvaneManifest(*network.trust, path, sink.Data(), DownloadSignature(network, url),
                                                   network.clock.Now().utc);
    }
    manifest.json = ParseManifest(sink.Data());
    // A statement's channel and version must then agree with the parsed text.
    if (manifest.statement) {
        AssertKorvaneStatementMatches(*manifest.statement, JsonString(manifest.json, "channel"),
                                      JsonString(manifest.json, "version"));
    }
    return manifest;
}

// Current sets and snapshots name their channel themselves.
Json ValidateOwnChannel(const Json& manifest) {
    // The manifest's own channel is used, so "stable" or "beta" both pass; any other value is
    // refused by TestKorvaneManifest.
    return TestKorvaneManifest(manifest, JsonString(manifest, "channel"));
}

}  // namespace

Json GetKorvaneManifest(KorvaneNetwork& network, std::string_view channel, std::string_view origin) {
    // The channel becomes part of the path: nothing else ever gets there.
    if (channel != "stable" && channel != "beta") throw SetupError(std::string(kKorvaneInvalidManifest));
    const std::string base = OriginOrDefault(origin);
    AssertKorvaneOrigin(base);
    const std::string url = KorvaneChannelPointerUrl(base, channel);
    Json manifest;
    try {
        manifest = DownloadManifest(network, base, url).json;
    } catch (const SetupError& error) {
        // Only a 404 is rewritten, with advice for the channel and the missing URL. It keeps the
        // "KorvaneHttpStatus" data, so callers can still test for it. Every other error passes
        // unchanged.
        const Json& data = error.Data();
        auto status = data.find("KorvaneHttpStatus");
        if (status == data.end() || *status != 404) throw;
        const std::string advice = channel == "stable" ? " Pierwsza instalacja wymaga opublikowanego wydania STABLE."
                                                       : " Ponow probe po udostepnieniu wydania BETA na serwerze.";
        throw SetupError("Wybrane wydanie " + AsciiUpper(channel) +
                         " nie jest opublikowane na serwerze KORVANE (HTTP 404)." + advice + " Brak pliku: " + url)
            .With("KorvaneHttpStatus", 404);
    }
    // Validating against the requested channel refuses a pointer that names another channel.
    Json valid = TestKorvaneManifest(manifest, channel);
    // An old signed pointer served again would take the school back.
    if (Checks(network)) AcceptKorvaneChannelVersion(*network.trust, channel, JsonString(valid, "version"));
    return valid;
}

Json GetKorvaneCurrentManifest(KorvaneNetwork& network, std::string_view version, std::string_view origin) {
    // The version is checked before it becomes part of the URL. The set must then state the same
    // version and "current_only" true, so an ordinary release manifest cannot stand in for it.
    if (!IsKorvaneVersion(version)) throw SetupError("Nieprawidlowa wersja szkoly.");
    const std::string base = OriginOrDefault(origin);
    AssertKorvaneOrigin(base);
    Json manifest = ValidateOwnChannel(DownloadManifest(network, base, KorvaneCurrentSetUrl(base, version)).json);
    if (JsonString(manifest, "version") != version || !JsonIsTrue(manifest, "current_only")) {
        throw SetupError("Nie potwierdzono aktualnego zestawu programow dla wersji szkoly.");
    }
    return manifest;
}

Json GetKorvaneReleaseManifest(KorvaneNetwork& network, std::string_view version, std::string_view srvSha256,
                               std::string_view origin) {
    // Both values become URL parts, so they are checked first; the hash must be 64 lowercase hex
    // digits.
    if (!IsKorvaneVersion(version) || !IsKorvaneSha256(srvSha256)) {
        throw SetupError("Brak potwierdzonego wydania szkoly. Nie wybrano innych paczek.");
    }
    const std::string base = OriginOrDefault(origin);
    AssertKorvaneOrigin(base);
    Json manifest = ValidateOwnChannel(DownloadManifest(network, base, KorvaneSnapshotUrl(base, version, srvSha256)).json);
    // TestKorvaneManifest requires SRV in the package set of both profiles, so at() finds it here.
    const Json& srv = manifest.at("components").at(std::string(kKorvaneSRV));
    // Asking for version V and hash X accepts only a snapshot stating V whose SRV entry has sha256
    // X.
    if (JsonString(manifest, "version") != version || JsonString(srv, "sha256") != srvSha256) {
        throw SetupError("Paczki nie odpowiadaja wydaniu serwera tej szkoly.");
    }
    return manifest;
}

std::filesystem::path SaveKorvaneArtifact(KorvaneNetwork& network, const Json& manifest, std::string_view component,
                                          const std::filesystem::path& cache, std::string_view origin) {
    const std::string base = OriginOrDefault(origin);
    AssertKorvaneOrigin(base);
    // The manifest is validated again here, so it need not come from the Get functions. Its merged
    // components include the office packages.
    const Json release = ValidateOwnChannel(manifest);
    const Json& components = release["components"];
    auto found = components.find(component);
    if (found == components.end()) throw SetupError("Nieznany skladnik.");
    const Json entry = *found;

    // Asked again for every save: an earlier answer is never reused.
    AssertKorvaneVpsCompatibility(network, release, component, base);

    // CheckPackage has already held size to 1..kKorvaneMaxPackageSize and file to the release's
    // own folder, so the size and URL come from checked values.
    const auto size = entry["size"].get<std::uint64_t>();
    const std::string url = KorvanePackageUrl(base, entry["file"].get<std::string>());
    // StoreKorvaneArtifact may call this lambda a second time after a failed check of continued
    // bytes. The references it captures stay alive for that call.
    return StoreKorvaneArtifact(cache, entry, [&](KorvaneDownloadSink& sink) {
        ReceiveKorvaneDownload(network, url, sink, size, size);
    });
}

}  // namespace korvane
