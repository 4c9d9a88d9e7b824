#pragma once
// The two protected records of a school server installation in the state
// folder: the pending installation (identity, key, ports and token chosen
// before anything is sent; reused by every retry) and the school context
// (the central server's bootstrap once it accepted; its presence marks this
// computer as the school server).
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/School/KorvaneSchoolPorts.h"
#include "modules/School/KorvaneServerIdentity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

inline constexpr const char* kKorvanePendingRecord = "pending-installation.dpapi";
inline constexpr const char* kKorvaneSchoolRecord = "school.dpapi";

struct KorvanePendingInstallation {
    KorvaneServerIdentity identity;
    std::string lan;  // LAN IPv4 address
    KorvaneSetupPorts ports;
    std::string wgPublicKey;
    SecretText token;         // bootstrap token, 64 hex digits
    std::int64_t replace = 0;  // server id to replace, 0: none
    std::vector<std::string> components;  // the server bootstrap set
    std::string schoolId;
    Json manifest;  // the release this attempt installs
};

struct KorvaneSchoolContext {
    KorvaneSchoolContext() = default;
    KorvaneSchoolContext(KorvaneSchoolContext&&) noexcept = default;
    KorvaneSchoolContext& operator=(KorvaneSchoolContext&&) noexcept = default;
    // The bootstrap carries the gateway's key: wiped with the context.
    ~KorvaneSchoolContext() { CleanseJson(bootstrap); }

    Json bootstrap;  // the central server's reply, with the local additions
    KorvaneServerIdentity identity;
    std::string wgPublicKey;
    SecretText token;
    int tlsPort = 0;
    std::filesystem::path root;  // installation root
    std::string version;         // release version
    Json manifest;
    bool completed = false;
};

// The record's JSON as the signed requests and the protected file take it.
// It holds the token, so it comes wiped.
WipedJson KorvanePendingToJson(const KorvanePendingInstallation& pending);
WipedJson KorvaneContextToJson(const KorvaneSchoolContext& context);

// Read: nothing when the record is absent; a record that is unreadable or
// lacks a member fails.
std::optional<KorvanePendingInstallation> ReadSetupPendingInstallation(const std::filesystem::path& state);
void SaveSetupPendingInstallation(const std::filesystem::path& state, const KorvanePendingInstallation& pending);
std::optional<KorvaneSchoolContext> ReadSetupSchoolContext(const std::filesystem::path& state);
void SaveSetupSchoolContext(const std::filesystem::path& state, const KorvaneSchoolContext& context);

}  // namespace korvane
