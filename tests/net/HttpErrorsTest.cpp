// Transport failures become the sentences and codes the engine reads; only
// real time-outs, refused and broken connections carry the retried codes.
#include "net/uSetupHttpErrors.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace korvane::net {
namespace {

// Each CURLcode maps to one fixed message. Codes of one family, such as receive error, send error
// and empty reply, share a message and the same bracketed Windows number. Any other code falls to
// a generic sentence naming the numeric curl code, so CURLE_URL_MALFORMAT gives "(curl 3)" and
// CURLE_ABORTED_BY_CALLBACK gives "(curl 42)".
TEST(HttpErrors, CurlFailuresMapToTheEngineCodes) {
    const struct {
        CURLcode code;
        const char* message;
    } cases[] = {
        {CURLE_OPERATION_TIMEDOUT, "Serwer nie odpowiedzial w wyznaczonym czasie. Ponow kontrole. (Windows 12002)"},
        {CURLE_COULDNT_RESOLVE_HOST, "Windows nie odnalazl adresu serwera KORVANE. (Windows 12007)"},
        {CURLE_COULDNT_CONNECT,
         "Nie udalo sie otworzyc polaczenia z serwerem. Dostep moze byc zablokowany lub serwer jest niedostepny. "
         "(Windows 12029)"},
        {CURLE_RECV_ERROR, "Polaczenie zostalo przerwane. Ponow kontrole. (Windows 12030)"},
        {CURLE_SEND_ERROR, "Polaczenie zostalo przerwane. Ponow kontrole. (Windows 12030)"},
        {CURLE_GOT_NOTHING, "Polaczenie zostalo przerwane. Ponow kontrole. (Windows 12030)"},
        {CURLE_PEER_FAILED_VERIFICATION, "Windows nie potwierdzil bezpiecznego polaczenia z serwerem. (Windows 12175)"},
        {CURLE_SSL_CONNECT_ERROR, "Windows nie potwierdzil bezpiecznego polaczenia z serwerem. (Windows 12175)"},
        // Not a time-out, refusal or broken connection: never a retried code.
        {CURLE_WEIRD_SERVER_REPLY, "Nie udalo sie dokonczyc operacji sieciowej. (curl 8)"},
        {CURLE_URL_MALFORMAT, "Nie udalo sie dokonczyc operacji sieciowej. (curl 3)"},
        {CURLE_ABORTED_BY_CALLBACK, "Nie udalo sie dokonczyc operacji sieciowej. (curl 42)"},
    };
    for (const auto& c : cases) {
        // Prints the numeric code when a row fails, so the broken entry in the table can be found.
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(TransportFailureMessage(c.code), c.message);
    }
}

// An input failure reports the errno value in the same bracketed form that the generic curl
// message uses.
TEST(HttpErrors, InputFailureNamesTheError) {
    EXPECT_EQ(InputFailureMessage(5), "Nie udalo sie dokonczyc operacji sieciowej. (errno 5)");
}

}  // namespace
}  // namespace korvane::net
