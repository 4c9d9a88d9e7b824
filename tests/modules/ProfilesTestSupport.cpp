/*
 * Implements the ProfilesTest fixture. SetUp makes a fresh temporary system root, and each call to
 * Engine builds a new engine over the fake timing and transport, handing it whatever services the
 * test has queued. TearDown releases the engine and then the root. The school certificate is made
 * once per process in a scratch certificate store and is shared by every test.
 */
#include "ProfilesTestSupport.h"

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "net/uSetupHttpPin.h"
#include "platform/CertificateStore.h"
#include "platform/KnownFolders.h"

namespace korvane::test {

namespace fs = std::filesystem;

void ProfilesTest::SetUp() { root_ = std::make_unique<TempRoot>(); }

void ProfilesTest::TearDown() {
    // The engine is released before the temporary root, which is the reverse of the order in which
    // they were made.
    engine_.reset();
    root_.reset();
}

KorvaneEngine& ProfilesTest::Engine() {
    engine_ = std::make_unique<KorvaneEngine>(timing_, transport_, platform::GetKnownFolders(), KorvaneEnginePaths{},
                                              std::move(services_));
    // services_ was moved into the engine, so it is reset to an empty set. The next Engine call
    // then gets only the services the test sets again.
    services_ = {};
    return *engine_;
}

fs::path ProfilesTest::Root() const { return root_->Path() / "ProgramFiles" / "KORVANE"; }

namespace {

struct SchoolCertificate {
    KorvaneSchoolIdentity identity;
    std::string modulus;
};

const SchoolCertificate& Certificate() {
    // Built on the first call as a function-local static and reused by every later call. The
    // scratch TempRoot and its store are gone once the lambda returns, and only the encoded DER,
    // fingerprint and modulus remain.
    static const SchoolCertificate made = [] {
        TempRoot scratch;
        auto store = platform::OpenCertificateStore(scratch.Path() / "store");
        const platform::StoredCertificate certificate = store->CreateServerCertificate("KorvaneSRV", "10.0.0.5");
        SchoolCertificate school;
        school.identity.certificate = Base64Encode(certificate.der);
        school.identity.fingerprint = HexLower(Sha256Digest(certificate.der));
        school.modulus = net::CertificateRsaModulusHex(certificate.der);
        return school;
    }();
    return made;
}

}  // namespace

const KorvaneSchoolIdentity& ProfilesTest::School() { return Certificate().identity; }
const std::string& ProfilesTest::SchoolModulus() { return Certificate().modulus; }

}  // namespace korvane::test
