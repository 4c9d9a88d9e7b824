/*
 * Exercises the release-compatibility check run before programs are replaced: a manifest must
 * carry a complete, known requirement, or the check fails with no request sent. For a valid
 * requirement it POSTs a question naming the version, server hash, component and artifact hash,
 * build, contract and a fresh nonce, and passes only when the reply confirms exactly that
 * question. The fixture's fake transport echoes the question back as a confirming reply, then lets
 * a test alter it through change, status or rawBody. Check turns the outcome into the failure
 * text, keeping the error's data.
 */
#include "DownloadsTestSupport.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;

// Shared text for every reply that fails to confirm: a send failure, a bad status, an oversized or
// broken body, or any mismatched field.
constexpr const char* kUnconfirmed =
    "Nie mozna potwierdzic zgodnosci bazy i API VPS z ta paczka. Sprawdz polaczenie oraz aktualizacje VPS i ponow "
    "probe. Nie podmieniono programow.";
// Requirement absent or null.
constexpr const char* kMissing =
    "Paczka nie zawiera wymagan zgodnosci VPS. Instalacja zatrzymana; opublikuj kompletne wydanie z kontrola VPS. "
    "Dotychczasowe programy pozostaja bez zmian.";
// A required field is missing; kUnknown covers fields present but with a value outside the
// accepted form.
constexpr const char* kIncomplete = "Niekompletne wymagania zgodnosci VPS. Nie podmieniono programow.";
constexpr const char* kUnknown = "Nieznane wymagania zgodnosci VPS. Nie podmieniono programow.";

class Vps : public ::testing::Test {
protected:
    Vps() {
        // The reply echoes every question field except action, so nonce, build, component and
        // hashes match unless a case changes them.
        transport.handler = [this](const HttpRequest& request) {
            question = *TryParseJson(request.body);
            Json reply = question;
            reply.erase("action");
            reply["ok"] = true;
            reply["compatible"] = true;
            reply["protocol"] = 1;
            // Runs after the defaults so a case can overwrite or erase any of them.
            change(reply);
            FakeReply answer{.status = status, .body = WriteJson(reply)};
            // A raw body replaces the JSON entirely, edits from change included.
            if (rawBody) answer.body = *rawBody;
            return answer;
        };
    }

    // The message of the failure, empty when the check passed.
    std::string Check(const Json& manifest, std::string_view component = kKorvaneSRV) {
        try {
            AssertKorvaneVpsCompatibility(network, TestKorvaneManifest(manifest, "stable"), component);
        } catch (const SetupError& error) {
            // Data is only written on failure; a passing check leaves the previous value in place.
            data = error.Data();
            return error.what();
        }
        return {};
    }

    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    KorvaneNetwork network{transport, timing, timing.Jitter()};
    Json question;
    Json data;
    int status = 200;
    std::optional<std::string> rawBody;
    std::function<void(Json&)> change = [](Json&) {};
};

TEST_F(Vps, QuestionNamesTheReleaseTheComponentAndAFreshNonce) {
    const Json manifest = test::MakeManifest();
    EXPECT_EQ(Check(manifest, "KorvaneTCR"), "");
    const auto requests = transport.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, KorvaneInstallerApiUrl(DefaultKorvaneOrigin()));
    EXPECT_TRUE(requests[0].proxy);
    EXPECT_EQ(transport.HeaderTimeouts()[0], 15s);

    // For an office component the artifact hash comes from school_office, while srv_sha256 is
    // always the top-level server hash.
    const Json& tcr = manifest["school_office"]["components"]["KorvaneTCR"];
    EXPECT_EQ(question["action"], "compatibility");
    EXPECT_EQ(question["version"], "0.9.8");
    EXPECT_EQ(question["srv_sha256"], manifest["components"]["KorvaneSRV"]["sha256"]);
    EXPECT_EQ(question["component"], "KorvaneTCR");
    EXPECT_EQ(question["artifact_sha256"], tcr["sha256"]);
    EXPECT_EQ(question["build"], 17);
    EXPECT_EQ(question["contract"], "vps-2026.10");
    EXPECT_EQ(question["contract_sha256"], std::string(64, 'c'));
    // 32 lowercase hex characters, anchored at the very end by \z.
    EXPECT_TRUE(Regex("^[0-9a-f]{32}\\z").Matches(question["nonce"].get<std::string>()));

    const std::string firstNonce = question["nonce"];
    Check(manifest, "KorvaneTCR");
    // A second check asks with a different nonce.
    EXPECT_NE(question["nonce"], firstNonce);
}

TEST_F(Vps, BuildIsZeroForReleasesWithoutBuilds) {
    // A release with no build is asked about with build 0.
    EXPECT_EQ(Check(test::MakeManifest({.version = "0.9.4"})), "");
    EXPECT_EQ(question["build"], 0);
}

TEST_F(Vps, RequirementMustBeCompleteAndKnown) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        const char* message;
    } cases[] = {
        {"absent", [](Json& m) { m.erase("vps_compatibility"); }, kMissing},
        {"null", [](Json& m) { m["vps_compatibility"] = nullptr; }, kMissing},
        {"not an object", [](Json& m) { m["vps_compatibility"] = "vps-1"; }, kUnknown},
        {"no protocol", [](Json& m) { m["vps_compatibility"].erase("protocol"); }, kIncomplete},
        {"no contract", [](Json& m) { m["vps_compatibility"].erase("contract"); }, kIncomplete},
        {"no sha256", [](Json& m) { m["vps_compatibility"].erase("sha256"); }, kIncomplete},
        {"protocol 2", [](Json& m) { m["vps_compatibility"]["protocol"] = 2; }, kUnknown},
        {"contract upper case", [](Json& m) { m["vps_compatibility"]["contract"] = "VPS-1"; }, kUnknown},
        {"contract empty name", [](Json& m) { m["vps_compatibility"]["contract"] = "vps-"; }, kUnknown},
        {"contract 81", [](Json& m) { m["vps_compatibility"]["contract"] = "vps-" + std::string(81, 'a'); }, kUnknown},
        {"contract 80", [](Json& m) { m["vps_compatibility"]["contract"] = "vps-" + std::string(80, 'a'); }, nullptr},
        {"sha upper case", [](Json& m) { m["vps_compatibility"]["sha256"] = std::string(64, 'C'); }, kUnknown},
    };
    for (const auto& c : cases) {
        Json manifest = test::MakeManifest();
        c.change(manifest);
        EXPECT_EQ(Check(manifest), c.message ? c.message : "") << c.name;
    }
    // Every malformed requirement is refused before any request, so only the "contract 80" case
    // reaches the network.
    EXPECT_EQ(transport.Requests().size(), 1u) << "only the valid requirement is asked about";
}

TEST_F(Vps, EveryDoubtfulAnswerIsUnconfirmed) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"ok false", [](Json& r) { r["ok"] = false; }},
        {"ok as text", [](Json& r) { r["ok"] = "true"; }},
        {"compatible false", [](Json& r) { r["compatible"] = false; }},
        {"compatible missing", [](Json& r) { r.erase("compatible"); }},
        {"compatible 1", [](Json& r) { r["compatible"] = 1; }},
        {"protocol 2", [](Json& r) { r["protocol"] = 2; }},
        {"another nonce", [](Json& r) { r["nonce"] = std::string(32, '0'); }},
        {"another build", [](Json& r) { r["build"] = 18; }},
        {"another component", [](Json& r) { r["component"] = "KorvaneADM"; }},
        {"another contract hash", [](Json& r) { r["contract_sha256"] = std::string(64, 'd'); }},
        {"version missing", [](Json& r) { r.erase("version"); }},
        {"srv hash in upper case", [](Json& r) { r["srv_sha256"] = AsciiUpper(r["srv_sha256"].get<std::string>()); }},
    };
    for (const auto& c : cases) {
        change = c.change;
        EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed) << c.name;
        // Unlike the not-ready refusals, these failures carry no vps_compatibility mark in the
        // error data.
        EXPECT_FALSE(data.contains("vps_compatibility")) << c.name;
    }
}

TEST_F(Vps, BuildEchoedAsTheSameTextPasses) {
    // The build is compared as text, so "17" passes, while ok as "true" or compatible as 1 fail.
    change = [](Json& r) { r["build"] = "17"; };
    EXPECT_EQ(Check(test::MakeManifest()), "");
}

TEST_F(Vps, NotReadyCodesAskForTheVpsUpdateFirst) {
    status = 409;
    // A 409 with one of these codes asks for the remote update first and appends the code in
    // parentheses.
    for (const char* code : {"VPS_SCHEMA_NOT_READY", "VPS_API_NOT_READY", "VPS_CONTRACT_NOT_READY", "VPS_RELEASE_NOT_READY"}) {
        rawBody = WriteJson(Json{{"ok", false}, {"code", code}});
        // Cleared so the assertion sees only this iteration's data.
        data = Json();
        EXPECT_EQ(Check(test::MakeManifest()),
                  std::string("Najpierw zaktualizuj baze VPS i zgodne pliki WWW. Nie podmieniono programow. Po "
                              "aktualizacji VPS ponow instalacje. (") + code + ")");
        EXPECT_EQ(data["vps_compatibility"], true);
    }
    // An unlisted code, or a listed one under status 200, is only unconfirmed.
    rawBody = WriteJson(Json{{"ok", false}, {"code", "INSTALL_SESSION"}});
    EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed);
    status = 200;
    rawBody = WriteJson(Json{{"ok", false}, {"code", "VPS_API_NOT_READY"}});
    EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed) << "only a refusal carries the code";
}

TEST_F(Vps, OversizedBrokenOrMissingRepliesAreUnconfirmed) {
    // Valid JSON with ok true, yet a body a little over 16 KiB is refused as unconfirmed.
    rawBody = "{\"ok\":true,\"pad\":\"" + std::string(16384, 'x') + "\"}";
    EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed);
    rawBody = "not json";
    EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed);
    rawBody.reset();
    status = 500;
    EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed);
    // A transport that fails to send is also unconfirmed.
    transport.handler = [](const HttpRequest&) { return FakeReply{.sendFailure = "KorvaneSETUP: Destination refused"}; };
    EXPECT_EQ(Check(test::MakeManifest()), kUnconfirmed);
}

}  // namespace
}  // namespace korvane
