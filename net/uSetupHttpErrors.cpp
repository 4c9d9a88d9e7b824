/*
 * Turns libcurl result codes and errno values into the worker's failure texts. Each text ends in a
 * parenthesised source and code, which the engine reads to decide on a retry.
 */
#include "net/uSetupHttpErrors.h"

#include <curl/curl.h>

namespace korvane::net {

namespace {

constexpr std::string_view kTimedOut = "Serwer nie odpowiedzial w wyznaczonym czasie. Ponow kontrole.";
constexpr std::string_view kNameNotResolved = "Windows nie odnalazl adresu serwera KORVANE.";
constexpr std::string_view kCannotConnect =
    "Nie udalo sie otworzyc polaczenia z serwerem. Dostep moze byc zablokowany lub serwer jest niedostepny.";
constexpr std::string_view kConnectionBroken = "Polaczenie zostalo przerwane. Ponow kontrole.";
constexpr std::string_view kSecureChannel = "Windows nie potwierdzil bezpiecznego polaczenia z serwerem.";
constexpr std::string_view kOtherFailure = "Nie udalo sie dokonczyc operacji sieciowej.";

// For example, kTimedOut with "Windows" and 12002 gives the sentence followed by " (Windows
// 12002)".
std::string WithCode(std::string_view message, std::string_view source, long code) {
    return std::string(message) + " (" + std::string(source) + " " + std::to_string(code) + ")";
}

}  // namespace

std::string TransportFailureMessage(int curlCode) {
    // Several CURLcodes share one message and code; codes not listed fall to the default.
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
        return WithCode(kTimedOut, "Windows", 12002);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return WithCode(kNameNotResolved, "Windows", 12007);
    case CURLE_COULDNT_CONNECT:
        return WithCode(kCannotConnect, "Windows", 12029);
    // The peer reset or closed the connection.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return WithCode(kConnectionBroken, "Windows", 12030);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return WithCode(kSecureChannel, "Windows", 12175);
    default:
        // No Windows code stands for it: name libcurl's own.
        return WithCode(kOtherFailure, "curl", curlCode);
    }
}

// A subset of the secure-channel group above: CURLE_SSL_CONNECT_ERROR and CURLE_SSL_CIPHER are
// left out, so those handshake failures do not count as certificate failures.
bool IsCertificateFailure(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}

// Always the generic sentence, ending in "(errno N)".
std::string InputFailureMessage(int error) {
    return WithCode(kOtherFailure, "errno", error);
}

}  // namespace korvane::net
