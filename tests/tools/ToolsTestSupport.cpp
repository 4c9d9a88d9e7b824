/*
 * Shared helpers for the tool tests. They locate the source and build trees, build a test PKI once
 * per process with a shell script and remove it at exit, and sign statements with a PEM key using
 * SHA-256. They also send HTTPS requests through libcurl that trust the PKI's CA. Request gathers
 * the body and lower-cased headers through callbacks. CentralRequest and PlainRequest differ only
 * in whether the platform host is steered to a loopback port.
 */
#include "tests/tools/ToolsTestSupport.h"

#include "common/Encoding.h"
#include "platform/Random.h"
#include "common/Utf.h"
#include "platform/Process.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace korvane::test {

namespace {

// Reads the whole file as binary. A file that cannot be opened raises no error.
std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// libcurl write callback. Returning size*count tells libcurl every byte was taken; any other count
// aborts the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Called once per header line, including the status line and the blank line, which have no colon
// and are skipped. For example, "Content-Type: text/html" is stored under "content-type". A
// repeated header overwrites the earlier value.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        (*static_cast<std::map<std::string, std::string>*>(target))[AsciiLower(line.substr(0, colon))] =
            std::string(Trim(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

// An environment variable, when set, takes precedence over the compile-time default.
std::filesystem::path SourceDir() {
    const char* dir = std::getenv("KORVANE_SOURCE_DIR");
    return dir ? dir : KORVANE_TEST_SOURCE_DIR;
}

std::filesystem::path BuildDir() {
    const char* dir = std::getenv("KORVANE_BUILD_DIR");
    return dir ? dir : KORVANE_TEST_BUILD_DIR;
}

// Reads the file "<name>.der.b64" from the PKI folder.
std::string TestPki::CertificateBase64(const std::string& name) const { return ReadAll(dir / (name + ".der.b64")); }

// A function-local static is initialised once, even with several threads. If the script fails, the
// exception propagates, and the next call tries again.
const TestPki& SharedPki() {
    static const TestPki pki = [] {
        TestPki made;
        made.dir = std::filesystem::temp_directory_path() / ("korvane-test-pki-" + NewGuid().Hex32());
        platform::ProcessStart start;
        start.program = "/bin/bash";
        start.args = {(SourceDir() / "tools/pki/make-test-pki.sh").string(), made.dir.string()};
        auto process = platform::Process::Start(start);
        // A timeout (no code) or a non-zero exit both count as failure.
        const auto code = process.Wait(std::chrono::minutes(2));
        if (!code || *code != 0) throw std::runtime_error("make-test-pki.sh failed");
        // A lambda passed to atexit cannot capture anything, so the folder is copied into a static
        // it can name.
        static const std::filesystem::path cleanup = made.dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(cleanup, ignored);
        });
        return made;
    }();
    return pki;
}

// Two-pass signing: the first EVP_DigestSign with a null buffer reports the maximum length, and
// the second fills the buffer and sets the real length.
std::string SignStatement(const std::filesystem::path& keyPem, const std::string& statement) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(keyPem.c_str(), "rb"), std::fclose);
    if (!file) throw std::runtime_error("no key " + keyPem.string());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    // The actual signature can be shorter than the maximum reported, so the buffer is trimmed
    // before Base64 encoding.
    signature.resize(length);
    return Base64Encode(signature);
}

namespace {

HttpAnswer Request(const std::string& url, int connectPort, const std::string* postJson) {
    HttpAnswer answer;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string connectTo = "platforma.korvane.pl:443:127.0.0.1:" + std::to_string(connectPort);
    // A port of 0 or less means no redirection, and the URL's own host is contacted.
    curl_slist* connect = connectPort > 0 ? curl_slist_append(nullptr, connectTo.c_str()) : nullptr;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // Trusting the test PKI's CA lets certificates issued from that PKI pass verification.
    const std::string ca = SharedPki().ca().string();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (connect) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // Bypasses any proxy set in the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Sends the path without normalising dot segments, so tests can pass such paths through
    // unchanged.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Redirects are not followed, so a 3xx status and its headers reach the test.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
    // The JSON header and the body are set only for a POST; without postJson the request stays a
    // GET. The header list is built anyway and freed below.
    if (postJson) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postJson->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(postJson->size()));
    }
    const CURLcode result = curl_easy_perform(c);
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    // ok reflects only the transport. An HTTP error status still gives ok true, with the status
    // set.
    answer.ok = result == CURLE_OK;
    if (!answer.ok) answer.error = curl_easy_strerror(result);
    curl_slist_free_all(connect);
    curl_slist_free_all(headers);
    return answer;
}

}  // namespace

HttpAnswer CentralRequest(int port, const std::string& path, const std::string* postJson) {
    return Request("https://platforma.korvane.pl" + path, port, postJson);
}

HttpAnswer PlainRequest(const std::string& url, const std::string* postJson) {
    return Request(url, 0, postJson);
}

}  // namespace korvane::test
