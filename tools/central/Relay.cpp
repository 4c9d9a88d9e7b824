/*
 * Sends one HTTP request to a school server and accepts the TLS peer only when its public key
 * matches the key in the certificate the school registered. PublicKeyPin turns that Base64 DER
 * certificate into curl's pinned-key string, Collect gathers the answer body up to a cap, and
 * RelayRequest configures one curl handle, performs the transfer and reads status and content type
 * afterwards. Any failure comes back as answer.error with reached left false.
 */
#include "tools/central/Relay.h"

#include "common/Encoding.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace korvane::central {

namespace {

// Body cap of 4 MiB; a larger answer makes the transfer fail instead of being truncated.
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;

struct CurlFree { void operator()(CURL* p) const { curl_easy_cleanup(p); } };
struct ListFree { void operator()(curl_slist* p) const { curl_slist_free_all(p); } };

// curl's pin form: "sha256//" + Base64 of the SHA-256 of the DER public key.
std::string PublicKeyPin(std::string_view certificateBase64) {
    const auto der = Base64Decode(certificateBase64);
    // Any decoding or parsing failure yields an empty pin, which RelayRequest reports as an
    // unreadable certificate.
    if (!der) return {};
    const unsigned char* cursor = der->data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())),
                                                            X509_free);
    if (!certificate) return {};
    unsigned char* spki = nullptr;
    // i2d_PUBKEY allocates the SubjectPublicKeyInfo DER that curl hashes for pinning; it is freed
    // right after hashing.
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &spki);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<std::size_t>(length), digest);
    OPENSSL_free(spki);
    return "sha256//" + Base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    // A chunk that would pass the cap is refused whole; returning a count other than size * count
    // makes curl abort with a write error.
    if (body->size() + size * count > kMaxAnswer) return 0;
    body->append(data, size * count);
    return size * count;
}

}  // namespace

RelayAnswer RelayRequest(std::string_view method, const std::string& url, std::string_view certificateBase64,
                         const std::string& body, const std::string& contentType) {
    RelayAnswer answer;
    const auto pin = PublicKeyPin(certificateBase64);
    if (pin.empty()) {
        answer.error = "Zapisany certyfikat serwera szkoły jest nieczytelny.";
        return answer;
    }
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        answer.error = "Nie utworzono połączenia.";
        return answer;
    }
    std::unique_ptr<curl_slist, ListFree> headers;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // No redirects and no proxy, so the request reaches only the given URL.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    // The school's certificate is self-issued: the registered key is the trust.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // curl hashes the peer's public key and fails the handshake when it differs from this pin.
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    // Only "POST" sends the body; any other method string leaves curl's default GET and ignores
    // body and contentType.
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        if (!contentType.empty()) {
            // The header list must live until curl_easy_perform returns; the unique_ptr frees it
            // when the function exits.
            headers.reset(curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        }
    }
    const CURLcode result = curl_easy_perform(c);
    // A partial body collected before the failure may remain in answer.body.
    if (result != CURLE_OK) {
        answer.error = curl_easy_strerror(result);
        return answer;
    }
    long status = 0;
    // Any HTTP status, 4xx and 5xx included, counts as reached.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    answer.reached = true;
    answer.status = static_cast<int>(status);
    // The content-type string belongs to the curl handle, so it is copied before the handle is
    // cleaned up.
    answer.contentType = type ? type : "";
    return answer;
}

}  // namespace korvane::central
