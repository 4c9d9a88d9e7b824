#pragma once
// The failure texts of the HTTP worker. The worker's own checks answer in
// fixed English sentences that the engine shows after its own prefix;
// transport failures answer with the Polish sentence and the error code the
// engine reads to decide on a retry ("(Windows 12002)", "(Windows 12029)",
// "(Windows 12030)").
#include <string>
#include <string_view>

namespace korvane::net {

inline constexpr std::string_view kIncompleteRequest = "Incomplete request";
inline constexpr std::string_view kRequestTooLarge = "Request too large";
inline constexpr std::string_view kInvalidRequest = "Invalid request";
inline constexpr std::string_view kDestinationRefused = "Destination refused";
inline constexpr std::string_view kInvalidCertificatePin = "Invalid certificate pin";
inline constexpr std::string_view kInvalidRequestBody = "Invalid request body";
inline constexpr std::string_view kInvalidCertificate = "Invalid certificate";
inline constexpr std::string_view kCertificateMismatch = "School certificate mismatch";
inline constexpr std::string_view kMissingCertificate = "Missing verified certificate";
inline constexpr std::string_view kHeaderTooLarge = "Response header too large";
inline constexpr std::string_view kResponseSizeRefused = "Response size refused";
inline constexpr std::string_view kIncompleteResponse = "Incomplete response";
inline constexpr std::string_view kClosedOutput = "Closed output";

// The message of a failed libcurl transfer (a CURLcode). Only the failures
// that really are a time-out, a refused connection or a broken connection
// carry the codes the engine retries on.
std::string TransportFailureMessage(int curlCode);
// True for the libcurl failures that mean the server's certificate was not
// accepted (as opposed to no connection at all).
bool IsCertificateFailure(int curlCode);
// The message of a failed read of the request (an errno value).
std::string InputFailureMessage(int error);

}  // namespace korvane::net
