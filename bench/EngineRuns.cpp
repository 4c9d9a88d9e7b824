#include "bench/EngineRuns.h"

#include "common/Json.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/Downloads/KorvaneReceive.h"

namespace korvane::bench {

std::string PackageUrl(const std::string& file) { return KorvanePackageUrl(DefaultKorvaneOrigin(), file); }

// What SaveKorvaneArtifact does once the manifest and the compatibility
// answer are through: the bytes part of the save, with nothing left out.
std::filesystem::path SaveThroughEngine(const PackageRef& package, const std::filesystem::path& cache) {
    auto transport = NewKorvaneHttpClient();
    KorvaneNetwork network{*transport, SystemDownloadTiming()};
    const Json entry{{"file", package.file}, {"size", package.size}, {"sha256", package.sha256}};
    const std::string url = PackageUrl(package.file);
    return StoreKorvaneArtifact(cache, entry, [&](KorvaneDownloadSink& sink) {
        ReceiveKorvaneDownload(network, url, sink, package.size, package.size);
    });
}

std::uint64_t GetThroughEngine(const std::string& file, int count, const std::filesystem::path& worker) {
    auto transport = worker.empty() ? NewKorvaneHttpClient() : std::make_unique<KorvaneNativeTransport>(worker);
    KorvaneNetwork network{*transport, SystemDownloadTiming()};
    const std::string url = PackageUrl(file);
    std::uint64_t received = 0;
    for (int i = 0; i < count; ++i) {
        KorvaneMemorySink sink;
        ReceiveKorvaneDownload(network, url, sink, kKorvaneMaxManifestBytes);
        received += sink.Size();
    }
    return received;
}

}  // namespace korvane::bench
