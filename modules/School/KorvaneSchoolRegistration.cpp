/*
 * Registers this computer as the school server with the central platform and turns the reply into
 * a saved school context. It creates and saves a pending installation first, so retries reuse one
 * identity, key and token. A saved attempt, or a run without a code, tries to resume; otherwise,
 * or when the platform reports no session, it inspects the key and redeems it. The reply's school
 * is compared with the expected one before the local additions are stored. The retry string tells
 * the caller how far the exchange got.
 */
#include "modules/School/KorvaneSchoolRegistration.h"

#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/School/KorvaneSchoolServer.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Takes the request by value so its wiped copy is cleared when the call ends.
Json SendSetupSchoolRequest(KorvaneEngine& engine, WipedJson request) {
    return RequireKorvaneApiReply(InvokeKorvaneInstallationApi(engine.network, request.value));
}

KorvaneSchoolInspection ParseSchoolInspection(const Json& reply) {
    KorvaneSchoolInspection inspection;
    inspection.credentialKind = JsonString(reply, "credential_kind");
    inspection.mode = JsonString(reply, "installation_mode");
    inspection.canRestore = JsonIsTrue(reply, "can_restore");
    if (const auto servers = reply.find("servers"); servers != reply.end() && servers->is_array()) {
        for (const auto& server : *servers) {
            // Server entries that are not objects or lack an id are skipped.
            if (server.is_object() && server.contains("id")) inspection.servers.push_back(KorvaneIdText(server["id"]));
        }
    }
    if (const auto school = reply.find("school_id"); school != reply.end()) inspection.schoolId = KorvaneIdText(*school);
    return inspection;
}

KorvaneSchoolContext RegisterSetupSchool(KorvaneEngine& engine, const fs::path& state,
                                         const KorvaneRegistrationInput& input,
                                         std::optional<KorvanePendingInstallation> pending,
                                         std::optional<KorvaneSchoolInspection>& inspection, std::string& retry) {
    // Remembered before pending is filled in, because the resume path depends on whether an
    // attempt existed before this run.
    const bool pendingBefore = pending.has_value();
    if (!pending) {
        // Saved before anything is sent: every retry reuses this identity,
        // key and token.
        pending = input.newPending();
        SaveSetupPendingInstallation(state, *pending);
    }
    GetSetupCertificate(engine, KorvaneServerIdentityToJson(pending->identity));
    AddKorvaneSetupSecret(engine.log, pending->token.View());
    const WipedJson pendingJson = KorvanePendingToJson(*pending);

    std::optional<Json> bootstrap;
    // Resume runs when an earlier attempt was saved or when no code was given. A fresh attempt
    // with a code goes straight to redemption.
    if (pendingBefore || input.code.Empty()) {
        try {
            bootstrap = InvokeKorvaneSetupStep(engine.log, "vps-resume", [&] {
                return SendSetupSchoolRequest(engine, NewSetupResume(engine, pendingJson.value));
            });
        } catch (const SetupError& error) {
            // Only the central server's explicit "no session" allows a first
            // redemption; a lost reply never does.
            if (input.code.Empty() || JsonString(error.Data(), "api_code") != "INSTALL_SESSION") throw;
        }
    }
    if (!bootstrap) {
        if (!inspection) inspection = InvokeKorvaneSetupStep(engine.log, "school-authorization", input.inspect);
        // A saved attempt bound to one school cannot be redeemed with a key that inspection ties
        // to another school.
        if (!pending->schoolId.empty() && pending->schoolId != inspection->schoolId) {
            throw SetupError("Zapisana proba instalacji nalezy do innej szkoly niz podany klucz.");
        }
        // Set before redeeming, so a failure during redemption leaves the caller knowing the key
        // may already be spent.
        retry = "confirmation_pending";
        bootstrap = InvokeKorvaneSetupStep(engine.log, "vps-redeem", [&] {
            return SendSetupSchoolRequest(engine, NewSetupTunnelRedemption(engine, input.code, pendingJson.value, pending->replace,
                                                         input.auth.value));
        });
    }
    retry = "accepted";
    // Inspection wins when it ran. Otherwise the saved school id is used, and an empty expectation
    // skips the comparison.
    const std::string expectedSchool = inspection ? inspection->schoolId : pending->schoolId;
    if (!expectedSchool.empty() && KorvaneIdText(bootstrap->value("school_id", Json())) != expectedSchool) {
        // The central platform answered with another school's registration.
        // The key is used up on its side, so the attempt stays as it is: the
        // next run resumes this same identity (and goes on once the platform
        // answers with the right school); a new attempt would be refused and
        // leave no way forward.
        CleanseJson(*bootstrap);
        throw SetupError(std::string(kKorvaneForeignBootstrap) + " " + kKorvaneForeignBootstrapNextStep +
                         kKorvanePublicSite + ", a potem uruchomic ten instalator ponownie na tym komputerze.");
    }

    Json& b = *bootstrap;
    // A missing wireguard member or vps_address yields empty text, which VerifySetupBootstrap
    // later refuses.
    b["vps_tunnel_ip"] = b.contains("wireguard") ? JsonString(b["wireguard"], "vps_address") : std::string();
    b["live_port"] = pending->ports.live;
    b["discovery_port"] = pending->ports.discovery;
    KorvaneSchoolContext context;
    context.bootstrap = std::move(b);
    context.identity = pending->identity;
    context.wgPublicKey = pending->wgPublicKey;
    context.token = pending->token.Clone();
    context.tlsPort = pending->ports.tls;
    context.root = input.root;
    context.version = JsonString(input.manifest, "version");
    context.manifest = input.manifest;
    // Saving the context marks this computer as the school server; the pending record itself is
    // not removed here.
    SaveSetupSchoolContext(state, context);
    return context;
}

}  // namespace korvane
