/*
 * Fetches the school server's identity over HTTPS pinned to a 64-hex fingerprint, and waits for a
 * server whose HTTPS is not yet up. GetPinnedSchoolIdentity makes one bounded request and parses
 * the body. WaitSetupSchoolIdentity calls it in a loop on the engine's clock, and NotAnsweringYet
 * decides whether each failure is retried or ends the wait at once.
 */
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Utf.h"
#include "net/uSetupHttpUrl.h"
#include "platform/Elevation.h"

#include <algorithm>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::size_t kMaxIdentityCharacters = 4096;

// An error of the school server's HTTPS that means it does not answer yet:
// a time-out, a cancellation, a transfer cut short, or the transport's codes
// for a time-out, a refused connection and a broken one.
bool NotAnsweringYet(const SetupError& error) {
    // The dynamic_cast also accepts any subclass of the interrupted-transfer error. Other errors
    // are matched by the transport code quoted in their message text.
    if (dynamic_cast<const EKorvaneTransferInterrupted*>(&error)) return true;
    const std::string_view message = error.what();
    for (std::string_view code : {"(Windows 12002)", "(Windows 12029)", "(Windows 12030)"}) {
        if (message.find(code) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

KorvaneSchoolIdentity GetPinnedSchoolIdentity(KorvaneEngine& engine, std::string_view url,
                                              std::string_view fingerprint, milliseconds timeout) {
    static const Regex pinPattern("^[0-9a-f]{64}$");
    // The pattern allows only lower-case hex, so an upper-case fingerprint is refused before any
    // request is made.
    if (!pinPattern.Matches(std::string(fingerprint))) {
        throw SetupError("Brak tozsamosci potwierdzonej przez serwer centralny KORVANE.");
    }
    // For example, 50 ms becomes 100 ms and 2 minutes becomes 30 s.
    timeout = std::clamp<milliseconds>(timeout, 100ms, 30s);
    HttpRequest request;
    request.url = std::string(url) + "/api/v1/installer/identity";
    request.pin = std::string(fingerprint);
    const auto started = engine.clock.Ticks();
    HttpResponse response = engine.network.transport.Send(request, timeout);
    if (response.head.status != 200) throw SetupError("Nie potwierdzono tozsamosci serwera szkoly.");
    // The body read gets only what the request left of the timeout. If the headers took 4 s of 5
    // s, reading has 1 s, and a negative rest is passed as 0 ms.
    const auto left = std::chrono::duration_cast<milliseconds>(timeout - (engine.clock.Ticks() - started));
    // A UTF-8 byte is at most one UTF-16 unit: this many bytes hold every
    // body of the allowed length.
    const std::optional<std::string> body =
        ReadKorvaneBody(*response.body, kMaxIdentityCharacters * 3, std::max(left, 0ms), engine.clock);
    std::optional<Json> identity;
    // A body that is too long, unreadable or not valid JSON leaves identity empty and falls into
    // the single error below.
    if (body && Utf16Length(*body) <= kMaxIdentityCharacters) identity = TryParseJson(*body);
    if (!identity || !identity->is_object()) throw SetupError("Nieprawidlowa odpowiedz tozsamosci.");
    return {std::move(*identity), response.head.certificate, std::string(fingerprint)};
}

KorvaneSchoolIdentity WaitSetupSchoolIdentity(KorvaneEngine& engine, std::string_view url,
                                              std::string_view fingerprint, std::chrono::seconds wait,
                                              std::chrono::seconds attempt) {
    wait = std::clamp<std::chrono::seconds>(wait, 1s, 60s);
    attempt = std::clamp<std::chrono::seconds>(attempt, 1s, 30s);
    std::string address(url);
    // The logged address is rebuilt from scheme, host and port, which drops any path. A url that
    // cannot be split is logged as given.
    if (const auto split = net::SplitHttpUrl(url)) {
        address = split->scheme + "://" + split->host + ":" + std::to_string(split->port);
    }
    const auto started = engine.clock.Ticks();
    for (int tried = 1;; ++tried) {
        const auto remaining =
            std::chrono::duration_cast<milliseconds>(wait - (engine.clock.Ticks() - started));
        // Less than 100 ms left ends the loop, because GetPinnedSchoolIdentity would raise a
        // shorter attempt to 100 ms and run past the wait.
        if (remaining < 100ms) break;
        try {
            // With wait 30 s and attempt 15 s, two time-outs plus the pause use up the wait: the
            // second try gets about 14.5 s, and then the loop ends.
            return GetPinnedSchoolIdentity(engine, url, fingerprint, std::min<milliseconds>(attempt, remaining));
        } catch (const SetupError& error) {
            // Any other failure, such as a non-200 status or a malformed body, is final and is not
            // retried.
            if (!NotAnsweringYet(error)) {
                throw SetupError("Nie potwierdzono bezpiecznej tozsamosci serwera szkoly pod adresem " + address +
                                 ". Sprawdz HTTPS i certyfikat uslugi KorvaneSRV. Zachowano stan aktualizacji.");
            }
        }
        WriteKorvaneSetupLog(engine.log, "acceptance-lan-https", "INFO",
                             "Proba " + std::to_string(tried) + ": HTTPS serwera szkoly jeszcze nie odpowiedzial (" +
                                 address + "). SETUP ponawia kontrole automatycznie.");
        const auto left = std::chrono::duration_cast<milliseconds>(wait - (engine.clock.Ticks() - started));
        // The pause is cut to what is left so it does not run past the wait.
        if (left > 0ms) engine.clock.Pause(std::min<milliseconds>(500ms, left));
    }
    throw SetupError("Nie otrzymano odpowiedzi HTTPS serwera szkoly pod adresem " + address + " w ciagu " +
                     std::to_string(wait.count()) +
                     " s mimo automatycznych ponowien. Sprawdz, czy adres nadal nalezy do tego komputera i czy "
                     "dziala HTTPS uslugi KorvaneSRV. Zachowano dane i stan aktualizacji; po usunieciu przyczyny "
                     "wybierz Wznow aktualizacje.");
}

bool TestSetupAdministrator() { return platform::IsAdministrator(); }

}  // namespace korvane
