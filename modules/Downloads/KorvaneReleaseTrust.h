#pragma once
// What the installer trusts about the release manifests it downloads. An
// installer that carries release keys (its resource KORVANE_RELEASE_KEYS)
// accepts a channel pointer, current set or snapshot only with a signature
// file beside it ("<manifest>.sig") that one of those keys signed for that
// very file, that has not expired, and, for a channel pointer, whose version
// is not lower than one already accepted for the channel (the rollback
// record in the protected state). An installer without keys checks nothing,
// as before.
#include "common/ReleaseSignature.h"
#include "platform/Dpapi.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

namespace platform {
struct KnownFolders;
}

inline constexpr std::string_view kKorvaneReleaseKeysResource = "KORVANE_RELEASE_KEYS";

// The highest channel-pointer version accepted per channel.
class KorvaneRollbackStore {
public:
    virtual ~KorvaneRollbackStore() = default;
    virtual std::optional<std::string> Accepted(std::string_view channel) = 0;
    virtual void Accept(std::string_view channel, std::string_view version) = 0;
};

// The record as a protected file ("dpapi" blob of {"channels": {channel:
// version}}), replaced atomically.
class KorvaneRollbackFile final : public KorvaneRollbackStore {
public:
    KorvaneRollbackFile(std::filesystem::path path, platform::DpapiScope scope)
        : path_(std::move(path)), scope_(scope) {}
    std::optional<std::string> Accepted(std::string_view channel) override;
    void Accept(std::string_view channel, std::string_view version) override;

private:
    std::filesystem::path path_;
    platform::DpapiScope scope_;
};

struct KorvaneReleaseTrust {
    std::vector<ReleaseKey> keys;  // empty: nothing is checked
    std::shared_ptr<KorvaneRollbackStore> rollback;
};

// Checks the manifest bytes downloaded from path (below the origin) against
// the signature file (nothing: none was published) at now; returns the
// signed statement. Throws SetupError with the person's sentence.
ReleaseStatement VerifyKorvaneManifest(const KorvaneReleaseTrust& trust, std::string_view path,
                                       std::string_view manifest, const std::optional<std::string>& signatureFile,
                                       std::chrono::system_clock::time_point now);

// The statement must name the channel and version the manifest itself
// carries.
void AssertKorvaneStatementMatches(const ReleaseStatement& statement, std::string_view channel,
                                   std::string_view version);

// A channel pointer of version for channel: refused when the record holds a
// higher one; otherwise recorded.
void AcceptKorvaneChannelVersion(const KorvaneReleaseTrust& trust, std::string_view channel,
                                 std::string_view version);

// The trust of a worker run: the keys the executable carries (a damaged
// resource is refused), the rollback record in the machine's protected
// state folder for an administrator's run, in the user's own folder
// otherwise.
std::shared_ptr<KorvaneReleaseTrust> LoadKorvaneReleaseTrust(const std::filesystem::path& executable,
                                                             const platform::KnownFolders& folders);

}  // namespace korvane
