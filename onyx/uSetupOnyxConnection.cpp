/*
 * Talks to the central installer API and turns its identity answer into a local connection
 * profile. PostOnyxInstallerApi is the default transport: a JSON POST to the central host with
 * bounded time and answer size. ConfirmSchoolIdentity sends an identity question through any
 * CentralPost and checks that the answer names the same server and school. It then validates the
 * LAN endpoint, fingerprint and DER certificate, extracts the RSA modulus with ReadSrvPublicKey,
 * and writes a new [srv] INI profile under a random name. That profile holds the server_id, url
 * and tls_cert_sha256 keys ResolveSchoolInstallation reads back.
 */
#include "onyx/uSetupOnyxConnection.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uHttpExchange.h"
#include "net/uSetupHttpErrors.h"
#include "platform/Files.h"
#include "platform/Random.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace korvane::onyx {

namespace fs = std::filesystem;

namespace {

// Caps the central answer at 65 536 characters. PostOnyxInstallerApi allows three bytes per
// character at the byte level (196 608 bytes), and ConfirmSchoolIdentity rechecks the UTF-16
// length.
constexpr std::size_t kAnswerCharacters = 65'536;

// The lan_endpoint of the central answer: https, a host, no user, query or
// fragment, and no path but "/".
bool IsSchoolEndpoint(std::string_view url) {
    // The pattern rules out '/', '?', '#', '@' and whitespace in the authority, and allows at most
    // one trailing '/'.
    static const Regex pattern("^https://[^/?#@\\s]+/?\\z");
    if (!pattern.Matches(url)) return false;
    const std::string_view authority = url.substr(8, url.find('/', 8) == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : url.find('/', 8) - 8);
    return !authority.empty() && authority.front() != ':';
}

}  // namespace

CentralReply PostOnyxInstallerApi(const std::string& jsonBody) {
    net::HttpExchange exchange;
    exchange.url = "https://" + std::string(net::CentralPlatformHost()) + "/installer_api.php";
    exchange.method = "POST";
    exchange.body = jsonBody;
    exchange.headers = {"Content-Type: application/json"};
    exchange.connectTimeout = std::chrono::milliseconds(5'000);
    exchange.totalTimeout = std::chrono::milliseconds(15'000);
    net::HttpBodyLimit limit;
    limit.characters = kAnswerCharacters;
    limit.bytes = 3 * kAnswerCharacters;
    // Unlike the BOOXDrop exchanges, this request uses the loaded network configuration.
    net::HttpFetched fetched = net::FetchHttp(exchange, net::LoadNetConfig(), limit);
    // An oversized body does not throw; it is passed on with tooLarge set so the caller can
    // decide.
    if (!fetched.tooLarge && fetched.outcome.end != net::HttpExchangeEnd::Complete) {
        throw SetupError(net::TransportFailureMessage(fetched.outcome.curlCode));
    }
    return {fetched.head.status, std::move(fetched.body), fetched.tooLarge};
}

// Only SetupError becomes nullopt; any other exception from post propagates.
std::optional<CentralReply> TryCentralPost(const CentralPost& post, const std::string& jsonBody) {
    try {
        return post(jsonBody);
    } catch (const SetupError&) {
        return std::nullopt;
    }
}

std::string ReadSrvPublicKey(const std::vector<std::uint8_t>& der) {
    const unsigned char* at = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())),
                                                            X509_free);
    // at must have advanced to the end of the buffer, so trailing bytes after the certificate are
    // refused.
    if (!certificate || at != der.data() + der.size()) throw SetupError("Nieprawidłowy certyfikat szkolnego SRV.");
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr) throw SetupError("Nieprawidłowy klucz szkolnego SRV.");
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw SetupError("Nieprawidłowy klucz RSA szkolnego SRV.");
    BIGNUM* modulus = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
        throw SetupError("Nieprawidłowy klucz szkolnego SRV.");
    }
    // EVP_PKEY_get_bn_param allocated a new BIGNUM, which this owner frees on every exit path.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> owned(modulus, BN_free);
    // The sizes of the key blob the original platform read: 20 bytes of
    // header, magic, bit length and exponent, then the modulus.
    const int modulusBytes = BN_num_bytes(modulus);
    const int blobLength = 20 + modulusBytes;
    // 276 to 1044 corresponds to a modulus of 256 to 1024 bytes, that is 2048 to 8192 bits.
    if (blobLength < 276 || blobLength > 1044) throw SetupError("Nieprawidłowy klucz szkolnego SRV.");
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < 2048 || bits > 8192 || bits % 8 != 0) throw SetupError("Nieprawidłowy klucz RSA szkolnego SRV.");
    // The modulus byte count must match the key's bit length; for example 2048 bits gives 256
    // modulus bytes and a blob of 276.
    if (blobLength != bits / 8 + 20) throw SetupError("Niepełny klucz szkolnego SRV.");
    Bytes bytes(static_cast<std::size_t>(modulusBytes));
    BN_bn2bin(modulus, bytes.data());
    // The result is the big-endian modulus in uppercase hex, two characters per byte.
    return HexUpper(bytes);
}

fs::path ConfirmSchoolIdentity(std::string_view rspo, std::int64_t serverId, const CentralPost& post,
                               const fs::path& folder) {
    // Refuses before any traffic when SETUP has no school selected.
    if (serverId <= 0 || rspo.empty()) throw SetupError("Wróć do głównego okna SETUP i połącz się ze szkołą.");
    Json question = Json::object();
    question["action"] = "identity";
    question["server_id"] = serverId;
    const std::optional<CentralReply> reply = TryCentralPost(post, WriteJson(question));
    // The UTF-16 length is checked against the same 65 536 limit as the default transport, so the
    // limit holds for any CentralPost.
    if (!reply || reply->status != 200 || reply->tooLarge || Utf16Length(reply->body) > kAnswerCharacters) {
        throw SetupError(
            "Nie udało się potwierdzić serwera szkoły. Sprawdź połączenie i kliknij „Połącz ze szkołą”.");
    }
    const std::optional<Json> answer = TryParseJson(reply->body);
    if (!answer || !answer->is_object()) throw SetupError("Nieprawidłowa odpowiedź potwierdzenia szkoły.");
    const Json& a = *answer;
    auto id = a.find("server_id");
    auto school = a.find("rspo");
    if (id == a.end() || !id->is_number_integer() || id->get<std::int64_t>() != serverId || school == a.end() ||
        !school->is_string() || school->get<std::string>() != rspo) {
        throw SetupError("Odpowiedź serwera nie dotyczy szkoły wybranej w SETUP. Połącz się ze szkołą ponownie.");
    }
    const std::string endpoint = JsonString(a, "lan_endpoint");
    if (!IsSchoolEndpoint(endpoint)) throw SetupError("Brak prawidłowego adresu HTTPS szkolnego SRV.");
    static const Regex fingerprintPattern("^[a-fA-F0-9]{64}\\z");
    const std::string fingerprint = JsonString(a, "fingerprint");
    if (!fingerprintPattern.Matches(fingerprint)) throw SetupError("Brak potwierdzonego certyfikatu SRV.");
    const std::optional<Bytes> der = Base64Decode(JsonString(a, "certificate"));
    // The certificate is base64 DER of at most 16 000 bytes, and its SHA-256 in hex must equal the
    // fingerprint ignoring case. This ties the stored public key to the pinned fingerprint written
    // below.
    if (!der || der->empty() || der->size() > 16'000 || !EqualsIgnoreAsciiCase(HexLower(Sha256Digest(*der)), fingerprint)) {
        throw SetupError("Certyfikat SRV nie zgadza się z potwierdzeniem KORVANE.");
    }
    const std::string key = ReadSrvPublicKey(*der);

    platform::CreateDirectoriesNoLinks(folder);
    // The profile is an INI [srv] section with CRLF line ends. The fingerprint is stored as
    // received, in either case, and ResolveSchoolInstallation compares it ignoring case.
    const std::string text = "[srv]\r\nserver_id=" + std::to_string(serverId) + "\r\nurl=" + endpoint +
                             "\r\ntls_cert_sha256=" + fingerprint + "\r\ntls_public_key=" + key + "\r\n";
    // Up to three random GUID names are tried; a false result moves to the next name, and after
    // the third the call throws.
    for (int tries = 0; tries < 3; ++tries) {
        const fs::path profile = folder / ("KorvaneONX-" + NewGuid().Hex32() + ".ini");
        try {
            if (platform::CreateFileExclusive(profile, text, 0600)) return profile;
        } catch (...) {
            std::error_code ec;
            fs::remove(profile, ec);
            throw;
        }
    }
    throw SetupError("Nie utworzono profilu połączenia w " + folder.string() + ".");
}

}  // namespace korvane::onyx
