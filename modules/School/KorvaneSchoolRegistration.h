#pragma once
// Registering the school server with the central platform, at most once per
// attempt: the pending installation is saved before anything is sent, a
// retry resumes it, and a code is redeemed again only when the central
// server explicitly reports no session.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "modules/School/KorvaneSchoolRecords.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// What the central server's "inspect" says of the school and the code.
struct KorvaneSchoolInspection {
    std::string credentialKind;
    std::string mode;
    bool canRestore = false;
    std::vector<std::string> servers;  // ids
    std::string schoolId;
};
KorvaneSchoolInspection ParseSchoolInspection(const Json& reply);

// Sends an installer API request and wipes it (it may hold the code or the
// token), whatever the outcome.
Json SendSetupSchoolRequest(KorvaneEngine& engine, WipedJson request);

struct KorvaneRegistrationInput {
    SecretText code;  // empty: none
    WipedJson auth;
    std::int64_t replaceServer = 0;
    std::filesystem::path root;
    Json manifest;
    // A new pending installation (LAN address, identity, ports, key, token),
    // for a computer that has none.
    std::function<KorvanePendingInstallation()> newPending;
    // Asks the central server about the code.
    std::function<KorvaneSchoolInspection()> inspect;
};

// A registration answered with another school's bootstrap: the sentence, and
// what the school's administrator must do (followed by the platform's site).
inline constexpr const char* kKorvaneForeignBootstrap = "Zachowana instalacja nalezy do innej szkoly niz podany klucz.";
inline constexpr const char* kKorvaneForeignBootstrapNextStep =
    "Klucz zostal juz uzyty, a zapisana proba instalacji pozostaje na tym komputerze; nie wklejaj innego klucza. "
    "Administrator szkoly musi zglosic te rozbieznosc w panelu szkoly na ";

// The saved school context. `pending` is the record read before (nothing:
// none); `inspection` the answer so far (filled when asked here); `retry`
// follows the registration ("confirmation_pending", then "accepted").
KorvaneSchoolContext RegisterSetupSchool(KorvaneEngine& engine, const std::filesystem::path& state,
                                         const KorvaneRegistrationInput& input,
                                         std::optional<KorvanePendingInstallation> pending,
                                         std::optional<KorvaneSchoolInspection>& inspection, std::string& retry);

}  // namespace korvane
