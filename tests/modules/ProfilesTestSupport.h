#pragma once
// Fixture of the profile, shortcut and station tests: a private system root
// with the machine root inside, an engine on a scripted transport, and one
// real RSA school certificate for the profiles' pins.
#include "DownloadsTestSupport.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/KorvaneEngine.h"
#include "../support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvane::test {

class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fresh each call: the known folders follow the system root.
    KorvaneEngine& Engine();
    const std::filesystem::path& System() const { return root_->Path(); }
    std::filesystem::path Root() const;  // the machine root (KORVANE under Program Files)

    // {certificate (Base64 DER), fingerprint} of the school server.
    static const KorvaneSchoolIdentity& School();
    static const std::string& SchoolModulus();  // upper-case hex

    FakeTiming timing_;
    FakeTransport transport_{timing_};
    std::unique_ptr<TempRoot> root_;
    std::unique_ptr<KorvaneEngine> engine_;
    platform::Services services_;  // handed to the next engine made
};

}  // namespace korvane::test
