#pragma once
// Fixtures of the net tests: certificates made on the spot, in-memory worker
// streams, and a loopback HTTP(S) server that records what it was asked.
#include "common/Json.h"
#include "net/uSetupHttp.h"
#include "net/uSetupHttpIo.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

// ---- certificates ----------------------------------------------------------

struct CertificateSpec {
    std::string commonName = "test";
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    long validFromSeconds = -3600;  // relative to now
    long validToSeconds = 86400;
    bool authority = false;
};

struct TestCertificate {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;

    std::vector<std::uint8_t> Der() const;
    std::string Pem() const;
    std::string Sha256Hex() const;  // lower case, of the DER bytes
};

// Signed by issuer, or self-signed without one. EC P-256 keys.
TestCertificate MakeCertificate(const CertificateSpec& spec, const TestCertificate* issuer = nullptr);

// ---- worker streams ----------------------------------------------------------

// The request comes from a string; the answer goes to a string that takes at
// most `capacity` bytes, after which writes write nothing (a closed pipe).
class MemoryIo : public net::HttpWorkerIo {
public:
    explicit MemoryIo(std::string input, std::size_t capacity = SIZE_MAX)
        : input_(std::move(input)), capacity_(capacity) {}

    std::optional<std::uint8_t> ReadByte() override;
    std::size_t Write(std::string_view data) override;

    std::size_t Consumed() const { return consumed_; }
    const std::string& Output() const { return output_; }

private:
    std::string input_;
    std::size_t consumed_ = 0;
    std::size_t capacity_;
    std::string output_;
};

struct WorkerRun {
    int exitCode = -1;
    std::string headerLine;  // without the line feed; empty when none came
    Json header;             // the parsed header or error line
    std::string body;        // what followed the first line
    std::size_t consumed = 0;
};

std::string RequestLine(const Json& request);
WorkerRun RunWorker(const std::string& input, const net::HttpTimeouts& timeouts = {},
                    std::size_t capacity = SIZE_MAX);
WorkerRun RunWorker(const Json& request, const net::HttpTimeouts& timeouts = {});

// ---- loopback server -------------------------------------------------------

struct SeenRequest {
    std::string method;
    std::string target;  // the raw request target
    httplib::Headers headers;
    std::string body;
};

// Serves on 127.0.0.1 with a free port from construction to destruction.
class LoopbackServer {
public:
    LoopbackServer();                                     // plain HTTP
    explicit LoopbackServer(const TestCertificate& tls);  // HTTPS
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& Http() { return *server_; }
    void Start();
    int Port() const { return port_; }
    std::string Origin() const;  // "http(s)://127.0.0.1:port"

    // Requests that reached routing (the body only where a handler read it).
    std::vector<SeenRequest> Seen();
    int Requests() const { return logged_.load(); }   // requests answered, handled or not
    int Accepted() const { return accepted_.load(); }  // connections accepted

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::atomic<int> logged_{0};
    std::atomic<int> accepted_{0};
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int UnusedPort();

// Writes text into a fresh file under the test's temporary folder.
std::filesystem::path WriteTempFile(const std::string& name, const std::string& text);

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace korvane::test
