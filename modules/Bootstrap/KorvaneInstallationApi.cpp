#include "modules/Bootstrap/KorvaneInstallationApi.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "common/Encoding.h"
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

Json InvokeKorvaneInstallationApi(KorvaneNetwork& network, const Json& data, std::string_view origin) {
    const std::string base = origin.empty() ? DefaultKorvaneOrigin() : std::string(origin);
    HttpRequest request;
    request.url = KorvaneInstallerApiUrl(base);
    request.method = "POST";
    request.proxy = true;
    request.body = WriteJson(data);
    struct Wipe {
        std::string& body;
        ~Wipe() { Cleanse(body); }
    } wipe{request.body};

    const auto started = network.clock.Ticks();
    HttpResponse response = network.transport.Send(request, kTimeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout - (network.clock.Ticks() - started));
    std::optional<std::string> text = ReadKorvaneBody(*response.body, kMaxReplyBytes, std::max(left, 0ms), network.clock);
    if (!text || Utf16Length(*text) > kMaxReplyCharacters) throw SetupError("Nieprawidlowa odpowiedz instalacji.");
    const int status = response.head.status;
    std::optional<Json> reply = TryParseJson(*text);
    Cleanse(*text);
    if (!reply || !reply->is_object()) {
        throw SetupError("VPS nie zwrocil odpowiedzi JSON (HTTP " + std::to_string(status) + ").");
    }
    if (status != 200 || !JsonIsTrue(*reply, "ok")) {
        static const Regex codePattern("^[A-Z0-9_]{1,64}$");
        const auto code = reply->find("code");
        const std::string apiCode = code != reply->end() && code->is_string() &&
                                            codePattern.Matches(code->get_ref<const std::string&>())
                                        ? code->get<std::string>()
                                        : "UNKNOWN";
        CleanseJson(*reply);
        throw SetupError("VPS: HTTP " + std::to_string(status) + " (" + apiCode + ").").With("api_code", apiCode);
    }
    return *reply;
}

}  // namespace korvane
