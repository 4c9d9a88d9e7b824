#pragma once
// The reference school server with its SAL service on loopback for one test,
// and a station profile pointing at it.
#include "common/Json.h"
#include "platform/Clock.h"
#include "tests/support/TempRoot.h"
#include "tools/school-server/SalService.h"
#include "tools/school-server/SchoolServer.h"

#include <filesystem>
#include <memory>
#include <string>

namespace korvane::test {

inline constexpr std::int64_t kSalServerId = 1000;

class SalSchool {
public:
    // pki: a folder made by make-test-pki.sh for HTTPS; empty: plain HTTP only.
    explicit SalSchool(srv::SalServiceOptions options, const std::filesystem::path& pki = {});
    ~SalSchool();

    void Stop();
    void Start();
    srv::SalService& Sal() { return *sal_; }
    std::string HttpUrl() const;
    std::string HttpsUrl() const;
    // The school certificate's RSA modulus in hexadecimal (the profile's pin).
    std::string PinnedKey() const;
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::now()};

private:
    srv::SrvConfig config_;
    std::filesystem::path pki_;
    std::unique_ptr<srv::SalService> sal_;
    std::unique_ptr<srv::SchoolServer> school_;
    int httpPort_ = 0;
    int tlsPort_ = 0;
};

// Rooms of the test school: 1 and 2 with cameras, 3 without.
std::vector<srv::SalRoom> TestRooms();

// Writes an INI file with the given text; returns its path.
std::filesystem::path WriteProfile(const std::filesystem::path& file, const std::string& text);

// Runs make-test-pki.sh into folder once per process.
std::filesystem::path TestPki();

}  // namespace korvane::test
