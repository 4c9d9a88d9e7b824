/*
 * Asks the central installer API whether this release fits the server.
 * AssertKorvaneVpsCompatibility first reads the manifest's vps_compatibility requirement, and
 * faults in it are thrown as they are. It then builds a question from the manifest's version, the
 * hashes of the component and of KorvaneSRV, the build, the contract and a fresh nonce. Ask POSTs
 * the question through the engine network's transport and turns the reply into a verdict. Only a
 * confirmed, fully echoed reply passes. A not-ready code gives its own error, and every other
 * outcome becomes the single unconfirmed error.
 */
#include "modules/Downloads/KorvaneVpsCompatibility.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "common/Regex.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"

#include <array>
#include <optional>

namespace korvane {

namespace {

using std::chrono::milliseconds;

// One 15-second budget covers both waiting for the answer's header and reading its body in Ask.
constexpr milliseconds kTimeout{15'000};
// Replies longer than 16 KiB make ReadKorvaneBody return nothing, and Ask then treats the reply as
// unconfirmed.
constexpr std::size_t kMaxReply = 16'384;
constexpr std::string_view kUnconfirmed =
    "Nie mozna potwierdzic zgodnosci bazy i API VPS z ta paczka. Sprawdz polaczenie oraz aktualizacje VPS i ponow "
    "probe. Nie podmieniono programow.";
// Only these codes in a non-200 reply mean the server needs an update first. Any other code counts
// as unconfirmed.
constexpr std::array<std::string_view, 4> kNotReadyCodes = {"VPS_SCHEMA_NOT_READY", "VPS_API_NOT_READY",
                                                            "VPS_CONTRACT_NOT_READY", "VPS_RELEASE_NOT_READY"};

struct Requirement {
    std::string contract;
    std::string sha256;
};

// Gives null both for a name that is absent and for a value that is not an object, so callers
// check a single pointer.
const Json* Member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing or null requirement, an incomplete one and a malformed one each throw their own
// SetupError. This happens before any request goes out.
Requirement ReadRequirement(const Json& manifest) {
    const Json* requirement = Member(manifest, "vps_compatibility");
    if (requirement == nullptr || requirement->is_null()) {
        throw SetupError(
            "Paczka nie zawiera wymagan zgodnosci VPS. Instalacja zatrzymana; opublikuj kompletne wydanie z kontrola "
            "VPS. Dotychczasowe programy pozostaja bez zmian.");
    }
    constexpr std::string_view unknown = "Nieznane wymagania zgodnosci VPS. Nie podmieniono programow.";
    if (!requirement->is_object()) throw SetupError(std::string(unknown));
    const Json* protocol = Member(*requirement, "protocol");
    const Json* contract = Member(*requirement, "contract");
    const Json* sha256 = Member(*requirement, "sha256");
    if (protocol == nullptr || contract == nullptr || sha256 == nullptr) {
        throw SetupError("Niekompletne wymagania zgodnosci VPS. Nie podmieniono programow.");
    }
    static const Regex contractPattern(R"(^vps-[a-z0-9.-]{1,80}\z)");
    // Accepted only with protocol exactly 1, a contract like "vps-2.1" (lower-case letters,
    // digits, dots or hyphens, 1 to 80 after "vps-"), and a valid SHA-256 string.
    if (!protocol->is_number_integer() || protocol->get<std::int64_t>() != 1 || !contract->is_string() ||
        !contractPattern.Matches(contract->get<std::string>()) || !sha256->is_string() ||
        !IsKorvaneSha256(sha256->get<std::string>())) {
        throw SetupError(std::string(unknown));
    }
    return {contract->get<std::string>(), sha256->get<std::string>()};
}

// The text of an echoed member: a string as it is, an integer in decimal.
std::optional<std::string> EchoText(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    return std::nullopt;
}

// A component without an integer "build" is asked about as build 0. The same 0 is then expected
// back in the echo.
std::int64_t BuildOf(const Json* entry) {
    const Json* build = entry != nullptr ? Member(*entry, "build") : nullptr;
    return build != nullptr && build->is_number_integer() ? build->get<std::int64_t>() : 0;
}

enum class Verdict { Compatible, Unconfirmed, NotReady };

struct Answer {
    Verdict verdict = Verdict::Unconfirmed;
    std::string code;
};

// Returns Unconfirmed by default. Any unreadable, oversized or non-object reply ends there.
Answer Ask(KorvaneNetwork& network, const std::string& url, const Json& question) {
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.proxy = true;
    request.body = WriteJson(question);
    // The deadline is taken before Send, so the body read gets only what the header wait left. A
    // negative remainder is clamped to 0, and ReadKorvaneBody then throws at once.
    const auto deadline = network.clock.Ticks() + kTimeout;
    HttpResponse response = network.transport.Send(request, kTimeout);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - network.clock.Ticks());
    std::optional<std::string> text = ReadKorvaneBody(*response.body, kMaxReply, std::max(left, milliseconds(0)),
                                                 network.clock);
    if (!text) return {};
    std::optional<Json> reply = TryParseJson(*text);
    if (!reply || !reply->is_object()) return {};

    // A non-200 reply is never a pass. It only tells a not-ready server apart from other failures
    // through its "code".
    if (response.head.status != 200) {
        const std::string code = JsonString(*reply, "code");
        for (std::string_view notReady : kNotReadyCodes) {
            if (code == notReady) return {Verdict::NotReady, code};
        }
        return {};
    }
    const Json* ok = Member(*reply, "ok");
    const Json* compatible = Member(*reply, "compatible");
    const Json* protocol = Member(*reply, "protocol");
    if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>() || compatible == nullptr || !compatible->is_boolean() ||
        !compatible->get<bool>() || protocol == nullptr || !protocol->is_number_integer() ||
        protocol->get<std::int64_t>() != 1) {
        return {};
    }
    // Each member of the question must come back with the same text. Because of EchoText, a string
    // "7" and the integer 7 match, and a member absent on both sides also matches. The echoed
    // random nonce ties the reply to this question.
    for (const char* name : {"version", "srv_sha256", "component", "artifact_sha256", "build", "contract",
                             "contract_sha256", "nonce"}) {
        if (EchoText(Member(*reply, name)) != EchoText(Member(question, name))) return {};
    }
    return {Verdict::Compatible, {}};
}

}  // namespace

// The requirement is read outside the try, so its specific errors reach the caller unchanged.
void AssertKorvaneVpsCompatibility(KorvaneNetwork& network, const Json& manifest, std::string_view component,
                                   std::string_view origin) {
    const Requirement requirement = ReadRequirement(manifest);
    // An empty origin falls back to DefaultKorvaneOrigin, whose host also serves the installer API
    // URL.
    const std::string originText = origin.empty() ? DefaultKorvaneOrigin() : std::string(origin);

    const Json* components = Member(manifest, "components");
    const Json* entry = components != nullptr ? Member(*components, component) : nullptr;
    const Json* srv = components != nullptr ? Member(*components, kKorvaneSRV) : nullptr;

    Answer answer;
    try {
        // This is thrown inside the try on purpose. A manifest without an object entry for the
        // component ends as the same unconfirmed error as a failed request.
        if (entry == nullptr || !entry->is_object()) throw SetupError(std::string(kUnconfirmed));
        Json question = Json::object();
        question["action"] = "compatibility";
        question["version"] = JsonString(manifest, "version");
        question["srv_sha256"] = srv != nullptr ? JsonString(*srv, "sha256") : std::string();
        question["component"] = std::string(component);
        question["artifact_sha256"] = JsonString(*entry, "sha256");
        question["build"] = BuildOf(entry);
        question["contract"] = requirement.contract;
        question["contract_sha256"] = requirement.sha256;
        question["nonce"] = NewGuid().Hex32();
        answer = Ask(network, KorvaneInstallerApiUrl(originText), question);
    } catch (const SetupError&) {
        answer = {};
    }
    switch (answer.verdict) {
        case Verdict::Compatible: return;
        case Verdict::NotReady:
            // The error data "vps_compatibility" = true lets the caller tell this case from the
            // generic failure below. The server's code is appended to the message in parentheses.
            throw SetupError(
                "Najpierw zaktualizuj baze VPS i zgodne pliki WWW. Nie podmieniono programow. Po aktualizacji VPS "
                "ponow instalacje. (" + answer.code + ")")
                .With("vps_compatibility", true);
        case Verdict::Unconfirmed: break;
    }
    throw SetupError(std::string(kUnconfirmed));
}

}  // namespace korvane
