/*
 * Pins the exact text of each signed statement kind, the fingerprint and key size read from a
 * school certificate, and which signatures verify over a statement. The certificate and private
 * keys come from the shared test PKI, generated once per process. Signatures are made by the test
 * helper over the same statement bytes that the verifier is given.
 */
#include "tools/central/SignedMessages.h"

#include "common/Sha256.h"
#include "tests/tools/ToolsTestSupport.h"

#include <gtest/gtest.h>

namespace korvane::central {
namespace {

using test::SharedPki;
using test::SignStatement;

TEST(SignedMessages, StatementsAreTheLinesJoinedByLineFeed) {
    // Each statement is a version tag line followed by its fields, joined by line feeds with none
    // after the last.
    EXPECT_EQ(ResumeStatement("0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c", 1767225600),
              "KORVANE-RESUME-2\n0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c\n1767225600");
    EXPECT_EQ(MaintenanceStatement("id", 5, "ab", "renew"), "KORVANE-MAINTENANCE-1\nid\n5\nab\nrenew");
    EXPECT_EQ(LanStatement("id", 5, "https://10.0.0.1:8788", "https://10.0.0.2:8788"),
              "KORVANE-LAN-1\nid\n5\nhttps://10.0.0.1:8788\nhttps://10.0.0.2:8788");
    EXPECT_EQ(ReleaseStatement("id", 5, "0.9.8", "aa"), "KORVANE-RELEASE-1\nid\n5\n0.9.8\naa");
    // The code and the token travel only as hashes; no replaced server is 0.
    EXPECT_EQ(InstallStatement("ABCDE", "id", 8787, "https://10.0.0.1:8788", "ff", "wg=", "token", 0),
              "KORVANE-INSTALL-2\n" + Sha256Hex("ABCDE") + "\nid\n8787\nhttps://10.0.0.1:8788\nff\nwg=\n" +
                  Sha256Hex("token") + "\n0");
}

TEST(SignedMessages, CertificateFingerprintIsTheHashOfItsDerBytes) {
    const auto certificate = ParseSchoolCertificate(SharedPki().CertificateBase64("school"));
    ASSERT_TRUE(certificate);
    // The fingerprint is taken over the raw DER bytes, not over the Base64 text the certificate
    // arrived in.
    EXPECT_EQ(certificate->fingerprint, Sha256Hex(std::string(certificate->der.begin(), certificate->der.end())));
    EXPECT_EQ(certificate->rsaBits, 3072);
    // Neither input yields a certificate, and a parse failure gives an empty result rather than
    // throwing.
    EXPECT_FALSE(ParseSchoolCertificate("bm90IGEgY2VydGlmaWNhdGU="));
    EXPECT_FALSE(ParseSchoolCertificate("***"));
}

TEST(SignedMessages, OnlyTheRegisteredKeyOverTheExactStatementVerifies) {
    const auto& pki = SharedPki();
    const auto certificate = ParseSchoolCertificate(pki.CertificateBase64("school"));
    ASSERT_TRUE(certificate);
    const auto statement = ResumeStatement("0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c", 1767225600);
    // Signed with the private key that matches the school certificate parsed above.
    const auto good = SignStatement(pki.dir / "school.key", statement);
    struct Case {
        const char* name;
        std::string statement;
        std::string signature;
        bool verifies;
    } cases[] = {
        {"own key", statement, good, true},
        {"another key", statement, SignStatement(pki.dir / "school-other.key", statement), false},
        {"statement changed", statement + "1", good, false},
        {"statement with a final line feed", statement + "\n", good, false},
        {"not Base64", statement, "%%%", false},
        {"empty", statement, "", false},
    };
    // One extra character or a single trailing line feed fails, so the signed bytes must match
    // exactly. Malformed or empty signatures give false rather than throwing.
    for (const auto& c : cases) {
        EXPECT_EQ(VerifyStatement(*certificate, c.statement, c.signature), c.verifies) << c.name;
    }
}

}  // namespace
}  // namespace korvane::central
