// The SAL update control between real processes: desktop copies of SAL run
// as an ordinary user and serve their pipe; the close asks them only when
// every copy agreed, never forces one, and only the copy itself may answer
// for its pid. The headless modes refuse anyone but root.
#include "common/Errors.h"
#include "common/Json.h"
#include "modules/AutoUpdate/KorvaneSalGate.h"
#include "platform/KnownFolders.h"
#include "platform/LocalSocket.h"
#include "platform/MaintenanceGate.h"
#include "platform/Process.h"
#include "sal/uSalUpdateControl.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SalUpdateControl : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "desktop copies run as another user";
        std::optional<platform::UserAccount> nobody = platform::LookUpAccount(65534);
        if (!nobody) GTEST_SKIP() << "no account 65534";
        account = *nobody;
        // A copy of the SAL stand-in of its own: copies other tests run are
        // other programs to this close.
        fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        sal = root.Path() / "ProgramFiles" / "KORVANE" / "KorvaneSAL" / "KorvaneSAL.exe";
        fs::create_directories(sal.parent_path());
        for (fs::path p = sal.parent_path(); p != root.Path(); p = p.parent_path()) {
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
        fs::copy_file(fs::path(KORVANE_TEST_BUILD_DIR) / "tools" / "programs" / "KorvaneSAL.exe", sal);
        fs::create_directories(root.Path() / "records");
        ::chown((root.Path() / "records").c_str(), account.uid, account.gid);
    }

    void TearDown() override {
        for (platform::Process& copy : copies) {
            if (copy.Valid()) copy.Terminate(0);
        }
    }

    // A desktop copy of the user's; its record tells whether it was asked to close.
    platform::Process& Start(std::vector<std::string> args) {
        const fs::path record = root.Path() / "records" / (std::to_string(copies.size()) + ".jsonl");
        records.push_back(record);
        args.insert(args.begin(), {"--sal-pipe", "--record", record.string()});
        copies.push_back(platform::Process::StartAs({sal, args, sal.parent_path()}, account));
        // Serving once its record says it started.
        for (int i = 0; i < 100 && ReadAll(record).empty(); ++i) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(50ms);
        return copies.back();
    }

    bool AskedToClose(std::size_t copy) { return ReadAll(records[copy]).find("pipe-close") != std::string::npos; }

    test::TempRoot root;
    platform::UserAccount account;
    fs::path sal;
    std::vector<platform::Process> copies;
    std::vector<fs::path> records;
    TSalCloseSeams seams{.exitWait = 2s};
};

TEST_F(SalUpdateControl, CopiesThatAgreeAreClosedOneAfterTheOther) {
    EXPECT_TRUE(CloseSalDesktops(sal, seams)) << "no copy running";
    Start({});
    Start({});
    EXPECT_TRUE(CloseSalDesktops(sal, seams));
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_TRUE(AskedToClose(i));
        EXPECT_FALSE(copies[i].Running());
    }
}

TEST_F(SalUpdateControl, NothingIsForced) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> copies;
        std::vector<bool> asked;  // which copy was asked to close
    };
    const Case cases[] = {
        {"a copy sounding an alarm", {{"--alarm"}}, {false}},
        {"one of two sounds an alarm: nobody is asked", {{}, {"--alarm"}}, {false, false}},
        {"a copy that says yes and stays", {{"--stay-after-close"}}, {true}},
        {"a copy without its pipe", {{"--no-such-switch"}}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        copies.clear();
        records.clear();
        for (const auto& args : c.copies) {
            if (args == std::vector<std::string>{"--no-such-switch"}) {
                // Started without serving: its pipe simply is not there.
                copies.push_back(platform::Process::StartAs({sal, {}, sal.parent_path()}, account));
                records.push_back(root.Path() / "records" / "none");
                std::this_thread::sleep_for(100ms);
                continue;
            }
            Start(args);
        }
        EXPECT_FALSE(CloseSalDesktops(sal, seams));
        for (std::size_t i = 0; i < copies.size(); ++i) {
            EXPECT_EQ(AskedToClose(i), c.asked[i]) << i;
            EXPECT_TRUE(copies[i].Running()) << i;
        }
    }
}

// Another process serves the pipe name of a copy: it gets no byte, and the
// close fails before any copy is asked.
TEST_F(SalUpdateControl, OnlyTheCopyItselfAnswersForItsPid) {
    platform::ProcessStart plain{sal, {"--record", (root.Path() / "records" / "plain.jsonl").string()}, sal.parent_path()};
    copies.push_back(platform::Process::StartAs(plain, account));
    std::this_thread::sleep_for(100ms);
    platform::LocalListener impostor = platform::LocalListener::ListenAbstract(SalUpdatePipeName(copies[0].Pid()));
    std::thread answer([&] {
        if (auto pipe = impostor.Accept(3s)) {
            EXPECT_FALSE(pipe->Receive(500ms)) << "a request reached the impostor";
        }
    });
    EXPECT_FALSE(PipeExchange(copies[0].Pid(), false));
    EXPECT_FALSE(CloseSalDesktops(sal, seams));
    answer.join();
    EXPECT_TRUE(copies[0].Running());
}

TEST_F(SalUpdateControl, TheGateIsRootsAloneAndEndsWithItsHolder) {
    const fs::path folder = root.Path() / "gate";
    fs::create_directories(folder);
    EXPECT_FALSE(platform::MaintenanceGate::Exists(folder, "G"));
    {
        std::optional<platform::MaintenanceGate> gate = platform::MaintenanceGate::Create(folder, "G");
        ASSERT_TRUE(gate);
        EXPECT_TRUE(platform::MaintenanceGate::Exists(folder, "G"));
        EXPECT_FALSE(platform::MaintenanceGate::Create(folder, "G")) << "a second holder";
        struct stat info {};
        ASSERT_EQ(::stat((folder / "G.gate").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, 0u);
    }
    EXPECT_FALSE(platform::MaintenanceGate::Exists(folder, "G")) << "released with its holder";

    // A file of the user's in the gate's place is no gate, locked or not.
    const fs::path planted = folder / "P.gate";
    std::ofstream(planted) << "";
    ASSERT_EQ(::chown(planted.c_str(), account.uid, account.gid), 0);
    EXPECT_FALSE(platform::MaintenanceGate::Exists(folder, "P"));
    EXPECT_THROW(platform::MaintenanceGate::Create(folder, "P"), SetupError);
    // A folder the user may change holds no gate.
    ASSERT_EQ(::chown(folder.c_str(), account.uid, account.gid), 0);
    EXPECT_THROW(platform::MaintenanceGate::Create(folder, "G"), SetupError);
}

// The headless modes as an ordinary user and as root without what they need.
TEST_F(SalUpdateControl, TheModesRefuseWithTheirCodes) {
    const fs::path exe = test::InstallerExecutable();
    const fs::path updates = KorvaneSalUpdatesFolder(platform::GetKnownFolders());
    auto run = [&](std::vector<std::string> args, bool asUser) {
        platform::ProcessStart start{exe, std::move(args), root.Path(), {{"QT_QPA_PLATFORM", "offscreen"}}};
        start.pipeStderr = true;
        platform::Process process = asUser ? platform::Process::StartAs(start, account) : platform::Process::Start(start);
        return process.Wait(60s).value_or(-1);
    };
    // Not root: nothing is created.
    EXPECT_EQ(run({"--sal-auto-update", sal.string()}, true), 5);
    EXPECT_EQ(run({"--sal-update-close", sal.string()}, true), 5);
    EXPECT_FALSE(fs::exists(updates.parent_path()));
    // Root: no updates folder, then a link in its place.
    EXPECT_EQ(run({"--sal-auto-update", sal.string()}, false), 5);
    fs::create_directories(root.Path() / "elsewhere");
    fs::create_directories(updates.parent_path());
    fs::create_directory_symlink(root.Path() / "elsewhere", updates);
    EXPECT_EQ(run({"--sal-auto-update", sal.string()}, false), 5);
    EXPECT_TRUE(fs::is_empty(root.Path() / "elsewhere"));
    // Without the gate the close does not ask anybody.
    Start({});
    EXPECT_EQ(run({"--sal-update-close", sal.string()}, false), 3);
    EXPECT_FALSE(AskedToClose(0));
    // With it, the copy is asked and closes.
    {
        fs::create_directories(KorvaneSalGateFolder(platform::GetKnownFolders()));
        auto gate = platform::MaintenanceGate::Create(KorvaneSalGateFolder(platform::GetKnownFolders()),
                                                      kKorvaneSalGateName);
        ASSERT_TRUE(gate);
        EXPECT_EQ(run({"--sal-update-close", sal.string()}, false), 0);
    }
    EXPECT_TRUE(AskedToClose(0));
    EXPECT_FALSE(copies[0].Running());
}

}  // namespace
}  // namespace korvane::sal
