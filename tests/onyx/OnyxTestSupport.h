#pragma once
// A central platform in memory for the tablet app's release: release sets,
// by-server snapshots, the APK, and the compatibility answers of the
// installer API, scripted per test.
#include "common/Json.h"
#include "onyx/uOnyxRelease.h"
#include "tests/modules/DownloadsTestSupport.h"

#include <deque>
#include <map>
#include <string>

namespace korvane::test {

inline constexpr const char* kOnyxBase = "https://central.test/downloads";
inline constexpr const char* kOnyxApi = "https://central.test/installer_api.php";

struct OnyxRelease {
    std::string version = "0.9.9";
    std::int64_t build = 17;
    std::string apk = std::string(4000, 'A') + "KorvaneONX";
    std::string srvSha = std::string(64, 'c');
};

// The release.json of a release, its APK entry valid.
Json OnyxReleaseJson(const OnyxRelease& release);

class OnyxCentral {
public:
    OnyxCentral();
    std::map<std::string, FakeReply> files;  // URL -> reply
    // Compatibility answers in order; when empty the echo of the question.
    std::deque<FakeReply> compatibility;
    std::vector<Json> questions;
    std::vector<std::string> urls;

    void Publish(const OnyxRelease& release);
    onyx::OnyxCentral& Central() { return central_; }
    FakeTiming timing;
    FakeTransport transport{timing};

    static FakeReply Echo(const Json& question);

private:
    KorvaneNetwork network_{transport, timing, timing.Jitter()};
    onyx::OnyxCentral central_{network_, kOnyxBase, kOnyxApi};
};

}  // namespace korvane::test
