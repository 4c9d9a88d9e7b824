/*
 * Posts a JSON request to the central installer API and returns the reply object or a Failure. The
 * request uses the proxy and one 30-second budget that covers both the send and the body read. The
 * request body and the reply text are kept as secrets and wiped on every path.
 * RequireKorvaneApiReply turns a Failure back into a SetupError that carries its api_code and
 * setup_retry.
 */
#include "modules/Bootstrap/KorvaneInstallationApi.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "common/SecretText.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;
constexpr std::size_t kMaxReplyCharacters = 65'536;
// A UTF-8 byte is at most one UTF-16 unit, so this many bytes always hold
// every reply of the allowed length.
constexpr std::size_t kMaxReplyBytes = kMaxReplyCharacters * 3;

}  // namespace

Outcome<Json> InvokeKorvaneInstallationApi(KorvaneNetwork& network, const Json& data, std::string_view origin) {
    // An empty origin falls back to the default origin.
    const std::string base = origin.empty() ? DefaultKorvaneOrigin() : std::string(origin);
    HttpRequest request;
    request.url = KorvaneInstallerApiUrl(base);
    request.method = "POST";
    request.proxy = true;
    request.body = WriteJson(data);
    // The body names the key, the credentials or the bootstrap token, and the
    // transport takes it as plain text: it goes back to a secret on every way out.
    struct BodyBack {
        std::string& body;
        // A destructor, so the wipe also runs when Send or the body read throws.
        ~BodyBack() { SecretText(std::move(body)).Clear(); }
    } bodyBack{request.body};

    std::optional<SecretText> text;
    int status = 0;
    try {
        const auto started = network.clock.Ticks();
        HttpResponse response = network.transport.Send(request, kTimeout);
        status = response.head.status;
        // The body read gets what is left of the same 30 s. For example, headers arriving after 12
        // s leave 18000 ms, and an overrun is clamped to 0 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout - (network.clock.Ticks() - started));
        if (std::optional<std::string> read =
                ReadKorvaneBody(*response.body, kMaxReplyBytes, std::max(left, 0ms), network.clock)) {
            text.emplace(std::move(*read));
        }
    } catch (const SetupError& error) {
        // Only SetupError becomes a Failure; its data supplies the retry state (default "unknown")
        // and the API code.
        return Failure{error.what(), JsonString(error.Data(), "setup_retry", "unknown"),
                       JsonString(error.Data(), "api_code")};
    }
    // A missing body or one over 65536 UTF-16 units gives a generic failure that does not echo the
    // body.
    if (!text || Utf16Length(text->View()) > kMaxReplyCharacters) return Failure{"Nieprawidlowa odpowiedz instalacji."};
    std::optional<Json> parsed = TryParseJson(text->View());
    // The plain reply text is dropped right after parsing; only the wiped JSON remains.
    text.reset();
    WipedJson reply(parsed ? std::move(*parsed) : Json());
    if (!reply.value.is_object()) {
        return Failure{"VPS nie zwrocil odpowiedzi JSON (HTTP " + std::to_string(status) + ")."};
    }
    // A non-200 status or an "ok" that is not true is a refusal. A code such as "bad code" fails
    // the pattern and becomes "UNKNOWN".
    if (status != 200 || !JsonIsTrue(reply.value, "ok")) {
        static const Regex codePattern("^[A-Z0-9_]{1,64}$");
        const auto code = reply.value.find("code");
        const std::string apiCode = code != reply.value.end() && code->is_string() &&
                                            codePattern.Matches(code->get_ref<const std::string&>())
                                        ? code->get<std::string>()
                                        : "UNKNOWN";
        return Failure{"VPS: HTTP " + std::to_string(status) + " (" + apiCode + ").", "unknown", apiCode};
    }
    return std::move(reply.value);
}

// A retry state of "unknown" is not attached, so callers see setup_retry only when a state was
// known.
Json RequireKorvaneApiReply(Outcome<Json> reply) {
    if (reply.Ok()) return std::move(reply.Value());
    const Failure& failure = reply.Error();
    SetupError error(failure.message);
    if (!failure.apiCode.empty()) error.With("api_code", failure.apiCode);
    if (failure.retryState != "unknown") error.With("setup_retry", failure.retryState);
    throw error;
}

}  // namespace korvane
