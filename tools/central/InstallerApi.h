#pragma once
// The installer API ("/installer_api.php") of the reference platform: one
// JSON request in, one reply out. Holds the school model; every action runs
// under one lock, so concurrent requests see whole changes only.
#include "tools/central/ApiReply.h"
#include "tools/central/CentralModel.h"
#include "tools/central/DownloadArea.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::central {

class InstallerApi {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds
    // Called (under the lock) after every change of the model.
    using Persist = std::function<void(const CentralModel&)>;
    // Called when a new installation gets its tunnel address (WireGuard peer).
    using PeerAdded = std::function<void(const Installation&)>;
    // Reaches the school server back (nothing: it answered as itself,
    // otherwise why not). Without one, "activate" and "complete" do not
    // reach back (a platform without a tunnel of its own).
    using ReverseCheck = std::function<std::optional<std::string>(const Installation&)>;

    InstallerApi(CentralModel model, DownloadArea area, Clock clock);

    void SetPersist(Persist persist) { persist_ = std::move(persist); }
    void SetPeerAdded(PeerAdded hook) { peerAdded_ = std::move(hook); }
    void SetReverseCheck(ReverseCheck check) { reverseCheck_ = std::move(check); }

    ApiReply Handle(const Json& request);
    CentralModel Snapshot() const;

    // Where the relay reaches a registered school server.
    struct RelayTarget {
        std::string lanEndpoint;
        std::string certificate;  // Base64 DER the school registered
    };
    std::optional<RelayTarget> RelayTargetOf(std::int64_t serverId) const;
    const DownloadArea& Area() const { return area_; }

private:
    ApiReply Resolve(const Json& request);
    ApiReply Inspect(const Json& request);
    ApiReply Redeem(const Json& request);
    ApiReply Resume(const Json& request);
    ApiReply Maintenance(const Json& request);
    ApiReply Identity(const Json& request);
    ApiReply Activate(const Json& request);
    ApiReply Complete(const Json& request);
    ApiReply Compatibility(const Json& request);

    Json Bootstrap(const School& school, const Installation& installation, bool upgradeAuthorized) const;
    std::optional<ApiReply> ReachBack(const Installation& installation) const;
    void Changed();

    mutable std::mutex mutex_;
    CentralModel model_;
    DownloadArea area_;
    Clock clock_;
    Persist persist_;
    PeerAdded peerAdded_;
    ReverseCheck reverseCheck_;
};

}  // namespace korvane::central
