/*
 * Helpers that run the reference school server on loopback for SAL tests. SalSchool builds a
 * SalService whose clock is its public now member, mounts its routes on a SchoolServer, and can be
 * stopped and started again on the same ports. With a PKI folder the server also serves TLS, and
 * PinnedKey reads the certificate's modulus for the profile's pin. TestPki runs the PKI script
 * once per test process and removes its folder at exit.
 */
#include "tests/sal/SalTestSupport.h"

#include "common/Encoding.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace korvane::test {

namespace fs = std::filesystem;

SalSchool::SalSchool(srv::SalServiceOptions options, const fs::path& pki) : pki_(pki) {
    // A zero serverId is replaced by kSalServerId.
    options.serverId = options.serverId ? options.serverId : kSalServerId;
    // The lambda captures this, so the service reads now on every call, and a test moves its clock
    // by assigning to now.
    sal_ = std::make_unique<srv::SalService>(options, [this] { return now; });
    config_.bind = "127.0.0.1";
    config_.databaseCheck = false;
    config_.startupMilliseconds = 0;
    // With no PKI folder no certificate files are set, and only plain HTTP is served.
    if (!pki_.empty()) {
        config_.certificateFile = pki_ / "school.pem";
        config_.privateKeyFile = pki_ / "school.key";
    }
    Start();
}

SalSchool::~SalSchool() { Stop(); }

void SalSchool::Start() {
    // Both ports start at 0; after the first Start they hold the ports the server reported, so a
    // Start after Stop reuses the same URLs.
    config_.port = httpPort_;
    config_.tlsPort = tlsPort_;
    school_ = std::make_unique<srv::SchoolServer>(config_, srv::SrvIdentity{kSalServerId, "123456", "0.9.9", "", ""});
    school_->AddRoutes(sal_->Routes());
    school_->Start();
    httpPort_ = school_->HttpPort();
    tlsPort_ = school_->TlsPort();
    // Readiness of the reference server, not a timing assertion.
    for (int wait = 0; wait < 200 && !school_->Ready(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SalSchool::Stop() {
    if (school_) school_->Stop();
    // Resetting after stopping makes a second Stop a no-op, so the destructor is harmless after an
    // explicit Stop.
    school_.reset();
}

std::string SalSchool::HttpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
std::string SalSchool::HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(tlsPort_); }

std::string SalSchool::PinnedKey() const {
    FILE* file = std::fopen((pki_ / "school.pem").c_str(), "r");
    X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    // An empty string means the certificate file is missing or is not a readable PEM certificate.
    if (!certificate) return {};
    EVP_PKEY* key = X509_get_pubkey(certificate);
    BIGNUM* modulus = nullptr;
    // "n" is the RSA modulus parameter; BN_bn2hex then gives it as uppercase hexadecimal.
    EVP_PKEY_get_bn_param(key, "n", &modulus);
    char* hex = BN_bn2hex(modulus);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(modulus);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return out;
}

std::vector<srv::SalRoom> TestRooms() {
    return {{1, "Sala 12", "Parter", true}, {2, "Pracownia", "Piętro 1", true}, {3, "Biblioteka", "Piętro 2", false}};
}

fs::path WriteProfile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The parent folders are created first, so a profile can be written into a fresh temporary
    // tree.
    platform::WriteFileAtomic(file, text);
    return file;
}

fs::path TestPki() {
    // Made once per test program and removed when it ends.
    struct Pki {
        // The process id in the name keeps the PKI folders of test programs running at the same
        // time apart.
        fs::path folder = fs::temp_directory_path() / ("korvane-sal-pki-" + std::to_string(::getpid()));
        Pki() {
            platform::ProcessStart start;
            start.program = "/bin/bash";
            start.args = {(SourceDir() / "tools/pki/make-test-pki.sh").string(), folder.string()};
            auto process = platform::Process::Start(start);
            process.Wait(std::chrono::minutes(2));
        }
        ~Pki() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    };
    // A function-local static is built on the first call only, and its destructor removes the
    // folder when the program exits.
    static const Pki pki;
    return pki.folder;
}

}  // namespace korvane::test
