// The setup window with its real backend against the reference central
// platform: school key, login, server panel and computer check, through
// real workers and HTTP worker processes.
#include "tests/support/ReferenceCentral.h"
#include "window/uSetupDemoWalk.h"
#include "worker/uSetupProcess.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(SetupWalk, FromTheKeyToTheComputerCheck) {
    test::TempRoot root;
    test::ReferenceCentral central(root.Path() / "central");
    ASSERT_TRUE(central.ok()) << central.error();
    SetWorkerExecutable(test::InstallerExecutable());
    int argc = 1;
    char name[] = "itest_setup_walk";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    const auto steps = RunDemoWalk(root.Path() / "shots", "0.9.9 — build 17", "stable",
                                   {test::ReferenceCentral::kSchoolKey, test::ReferenceCentral::kAdminEmail,
                                    test::ReferenceCentral::kInstallerPin});
    SetWorkerExecutable({});
    ASSERT_EQ(steps.size(), 4u);
    for (const auto& step : steps) EXPECT_TRUE(std::filesystem::exists(step.screenshot)) << step.name;

    EXPECT_EQ(steps[0].view.mapStatus.caption, "Instalator sprawdzony");
    EXPECT_TRUE(steps[0].view.code.visible);

    EXPECT_EQ(steps[1].view.accessStatus.caption, "Pierwsza instalacja szkoły");
    EXPECT_TRUE(steps[1].view.authLogin.visible);

    const TSetupViewShown& panel = steps[2].view;
    EXPECT_TRUE(panel.serverChoice.visible);
    EXPECT_NE(panel.preflightMemo.caption.find("Szkoła Podstawowa nr 7"), std::string::npos) << panel.preflightMemo.caption;

    const TSetupViewShown& checked = steps[3].view;
    EXPECT_EQ(checked.mapStatus.caption, "Komputer sprawdzony");
    const std::string memo = checked.memo.Text();
    EXPECT_NE(memo.find("Składnik instalacyjny Windows 64-bit: sprawdzony."), std::string::npos) << memo;
    EXPECT_NE(memo.find("Wolne miejsce na dysku instalacji: "), std::string::npos) << memo;
    EXPECT_NE(memo.find("Publiczne HTTPS KORVANE: dostępne."), std::string::npos) << memo;
    EXPECT_EQ(checked.installButton.caption, "Zainstaluj serwer szkoły");
    EXPECT_TRUE(checked.installButton.enabled);

    // What the installer sent: the key resolved first, then the inspection
    // with the administrator's credentials.
    const std::string journal = central.Journal();
    const auto resolve = journal.find("\"resolve\"");
    const auto inspect = journal.find("\"inspect\"");
    EXPECT_NE(resolve, std::string::npos) << journal;
    EXPECT_NE(inspect, std::string::npos) << journal;
    EXPECT_LT(resolve, inspect);
    EXPECT_EQ(journal.find(test::ReferenceCentral::kInstallerPin), std::string::npos) << "the journal holds the PIN";
}

}  // namespace
}  // namespace korvane
