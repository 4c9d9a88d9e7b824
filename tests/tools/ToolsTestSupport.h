#pragma once
// Shared pieces of the reference-service tests: the test PKI (made once per
// run by the project's own script), statement signing the way a school
// server does it, and HTTPS requests that reach the loopback listener under
// the central host names.
#include <filesystem>
#include <map>
#include <string>

namespace korvane::test {

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path chain() const { return dir / "central-chain.pem"; }
    std::filesystem::path key() const { return dir / "central.key"; }
    std::string CertificateBase64(const std::string& name) const;  // "school", "school-other", "school-expired"
};

// Made on first use in a temporary folder, removed when the process ends.
const TestPki& SharedPki();

// RSA PKCS#1 v1.5 / SHA-256 signature of the statement with a PEM key, Base64.
std::string SignStatement(const std::filesystem::path& keyPem, const std::string& statement);

struct HttpAnswer {
    bool ok = false;  // transfer completed
    long status = 0;
    std::string body;
    std::string error;
    std::map<std::string, std::string> headers;  // lower-case names
};

// GET or POST https://platforma.korvane.pl/<path> sent to 127.0.0.1:port with the test CA.
HttpAnswer CentralRequest(int port, const std::string& path, const std::string* postJson = nullptr);

// Plain HTTP GET (the health and admin listeners).
HttpAnswer PlainRequest(const std::string& url, const std::string* postJson = nullptr);

std::filesystem::path SourceDir();
std::filesystem::path BuildDir();

}  // namespace korvane::test
