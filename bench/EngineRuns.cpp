/*
 * Runs the engine's own download calls for the benchmarks over a native transport built from a
 * given worker executable or, when none is given, from the KORVANE_SETUP_HTTP_EXE environment
 * value. SaveThroughEngine builds a fresh transport for each call and wraps it in a byte-counting
 * transport. It then drives StoreKorvaneArtifact with a callback that receives the package URL
 * into the sink the store hands it. EngineGets instead builds its transport and network once, in a
 * heap State, so repeated Once calls reuse them and each download lands in a fresh memory sink.
 */
#include "bench/EngineRuns.h"

#include "common/Json.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/Downloads/KorvaneReceive.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "tests/modules/DownloadsTestSupport.h"

namespace korvane::bench {

namespace {

// The installer that carries the requests: KORVANE_SETUP_HTTP_EXE of the benchmark script.
std::unique_ptr<KorvaneNativeTransport> Transport(const std::filesystem::path& worker) {
    // An empty worker path falls back to the environment value; when that is unset too, the
    // executable path is empty.
    const std::filesystem::path executable =
        worker.empty() ? std::filesystem::path(platform::EnvironmentValue("KORVANE_SETUP_HTTP_EXE").value_or(""))
                       : worker;
    return NewKorvaneHttpClient(executable, platform::SystemClock());
}

}  // namespace

std::string PackageUrl(const std::string& file) { return KorvanePackageUrl(DefaultKorvaneOrigin(), file); }

// What SaveKorvaneArtifact does once the manifest and the compatibility
// answer are through: the bytes part of the save, with nothing left out.
std::filesystem::path SaveThroughEngine(const PackageRef& package, const std::filesystem::path& cache,
                                        std::uint64_t* received) {
    // The empty path makes the executable come from KORVANE_SETUP_HTTP_EXE.
    auto transport = Transport({});
    test::CountingTransport counting(*transport);
    // The network is given the counting wrapper rather than the transport itself, so the body
    // bytes pass through it and are added up in counting.bytes.
    KorvaneNetwork network{counting, platform::SystemClock()};
    // Report's destructor copies the count out whenever the function leaves, by return or by an
    // exception from the store, so a save that broke off still reports what arrived; declared
    // after counting, it is destroyed first, while counting is still alive.
    struct Report {
        test::CountingTransport& counting;
        std::uint64_t* received;
        ~Report() {
            if (received != nullptr) *received = counting.bytes;
        }
    } report{counting, received};
    // The entry carries the three keys of a manifest entry, so the store sees the same file, size
    // and hash a manifest would give it.
    const Json entry{{"file", package.file}, {"size", package.size}, {"sha256", package.sha256}};
    const std::string url = PackageUrl(package.file);
    return StoreKorvaneArtifact(cache, entry, [&](KorvaneDownloadSink& sink) {
        ReceiveKorvaneDownload(network, url, sink, package.size, package.size);
    });
}

// Keeps the transport together with the network built on it, so the transport lives as long as
// every download made through that network.
struct EngineGets::State {
    std::string url;
    std::unique_ptr<KorvaneNativeTransport> transport;
    KorvaneNetwork network;
};

EngineGets::EngineGets(std::string file, const std::filesystem::path& worker) {
    auto transport = Transport(worker);
    KorvaneNetwork network{*transport, platform::SystemClock()};
    // Moving the unique_ptr into State does not move the transport object it points to, so a
    // network built on *transport still addresses the same object.
    state_.reset(new State{PackageUrl(file), std::move(transport), network});
}

// Defined here, where State is complete, so the unique_ptr can destroy it.
EngineGets::~EngineGets() = default;

std::uint64_t EngineGets::Once() {
    KorvaneMemorySink sink;
    // The manifest byte limit applies because the body is kept in memory as a manifest would be;
    // the sink's size is what Once returns.
    ReceiveKorvaneDownload(state_->network, state_->url, sink, kKorvaneMaxManifestBytes);
    return sink.Size();
}

}  // namespace korvane::bench
