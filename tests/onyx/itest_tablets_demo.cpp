// The demo as root: a real school server installed in a namespace, then the
// teacher's login in the main window, the tablets button, and the tablets
// window walked against that server and a reference tablet on the school LAN
// (a network, the add window, the app sent and read back, the tablet
// registered, the kiosk PIN). Needs root, ip netns, wg, wireguard-go and
// MariaDB; the demo stops every service and namespace it started.
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/Facility.h"
#include "tests/support/Netns.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TabletsDemo : public testing::Test {
protected:
    void SetUp() override {
        KORVANE_NEED_FACILITY(test::NetnsUnavailable().empty(), test::NetnsUnavailable());
        for (const char* tool : {"wg", "wireguard-go", "mariadbd", "mariadb-install-db"}) {
            KORVANE_NEED_FACILITY(platform::FindProgram(tool).has_value(), std::string(tool) + " is not installed");
        }
    }
    void TearDown() override {
        // The namespaces' processes (the database above all) may still be
        // writing their last files for a moment after they were told to end.
        std::error_code ec;
        for (int attempt = 0; attempt < 100 && fs::exists(demo_, ec); ++attempt) {
            fs::remove_all(demo_, ec);
            if (fs::exists(demo_, ec)) std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(fs::exists(demo_, ec)) << demo_;
    }

    const std::string prefix_ = test::UniqueNetnsTag("kvtd");
    // Only root may change what a root process takes as its system root.
    const fs::path demo_ = fs::path("/var/tmp") / ("korvane-test-tablets-" + prefix_);
    test::TempRoot shots_;
};

TEST_F(TabletsDemo, TheTabletsWindowPreparesARealTablet) {
    const test::CommandResult ran = test::RunCommand(
        {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "KORVANE_DEMO_DIR=" + demo_.string(),
         "KORVANE_DEMO_NETNS_PREFIX=" + prefix_, "KORVANE_DEMO_SHOTS=" + shots_.Path().string(),
         // The school's upgrade and restore after the workstation are not this test's.
         "KORVANE_DEMO_UPGRADE=0",
         "KORVANE_CENTRAL_RELEASE=" + std::string(KORVANE_TEST_RELEASE), "/bin/bash",
         (test::SourceDir() / "tools/demo/run-demo.sh").string(), KORVANE_TEST_BUILD_DIR},
        8min);
    ASSERT_EQ(ran.exitCode, 0) << ran.out;

    // A picture of every state of the tablets window, each reached for real
    // (the walk stops with the window's status line otherwise).
    for (const char* shot : {"06-logowanie-nauczyciela", "07-tablety-logowanie", "08-tablety-polaczono",
                             "09-tablety-siec-zapisana", "10-tablety-okno-dodawania", "11-tablety-aplikacja-wyslana",
                             "12-tablety-tablet-zarejestrowany", "13-tablety-pin-kiosku-okno",
                             "14-tablety-pin-kiosku"}) {
        EXPECT_TRUE(fs::exists(shots_.Path() / (std::string(shot) + ".png"))) << shot << "\n" << ran.out;
    }
    EXPECT_NE(ran.out.find("ONYX-01 — Tablet jest przygotowany do pracy."), std::string::npos) << ran.out;

    // The tablet holds exactly the release's app.
    const fs::path received = demo_ / "tablet" / "Download" / "KorvaneONX.apk";
    const fs::path published =
        fs::path(KORVANE_TEST_RELEASE) / "downloads/releases/0.9.8/KorvaneONX/KorvaneONX-0.9.8.apk";
    ASSERT_TRUE(fs::exists(received)) << ran.out;
    EXPECT_EQ(Sha256FileHex(received), Sha256FileHex(published));

    // The teacher's workstation the demo adds on the same LAN got its programs.
    EXPECT_NE(ran.out.find("zainstalowano: KorvaneTCR,KorvaneBRD"), std::string::npos) << ran.out;

    // The demo took its namespaces (and every process in them) away.
    const test::CommandResult left = test::RunCommand({"ip", "netns", "list"});
    EXPECT_EQ(left.out.find(prefix_), std::string::npos) << left.out;
}

}  // namespace
}  // namespace korvane
