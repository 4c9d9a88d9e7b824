// The transfer against the reference BOOXDrop tablet on 10.1.5.106:8085 inside
// a network namespace of its own: the address exists only there, the helper
// that sends runs there too. Needs root and `ip netns`.
#include "common/Json.h"
#include "common/Sha256.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tests/support/Netns.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace korvane::onyx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::CommandResult;
using test::MustRun;
using test::RunCommand;

class BooxDropTablet : public testing::Test {
protected:
    void SetUp() override {
        KORVANE_NEED_NETNS(namespaces_, ns_);
        MustRun({"ip", "-n", ns_, "link", "set", "lo", "up"});
        // A /32 on lo is enough because sender and tablet share this namespace; the address is not
        // visible on the host.
        MustRun({"ip", "-n", ns_, "addr", "add", "10.1.5.106/32", "dev", "lo"});
        apk_ = root_.Path() / "KorvaneONX.apk";
        std::string bytes(300'000, '\0');
        // Each byte is (i * 7919) % 251, so it varies from byte to byte. For example, i = 1 gives
        // 7919 - 31 * 251 = 138. A changed or missing byte therefore alters the hash.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
        std::ofstream(apk_, std::ios::binary) << bytes;
        storage_ = root_.Path() / "tablet";
    }

    void TearDown() override {
        if (tablet_.Valid()) tablet_.Terminate(0);
        namespaces_.RemoveAll();
    }

    void StartTablet(const std::vector<std::string>& faults = {}) {
        std::vector<std::string> command = {KORVANE_BOOXDROP_TABLET, "10.1.5.106", "8085", storage_.string()};
        command.insert(command.end(), faults.begin(), faults.end());
        test::StartReadyInNetns(ns_, command, tablet_);
    }

    // The helper exits 0 even when the transfer fails, so the exit-code check catches only crashes
    // and usage errors; the result is read from the JSON.
    Json Send(const std::string& address = "http://10.1.5.106:8085") {
        CommandResult result = RunCommand({"ip", "netns", "exec", ns_, KORVANE_BOOXDROP_HELPER, address, apk_.string()});
        EXPECT_EQ(result.exitCode, 0) << result.out;
        auto answer = TryParseJson(result.out);
        EXPECT_TRUE(answer && answer->is_object()) << result.out;
        return answer ? *answer : Json::object();
    }

    const std::string ns_ = test::UniqueNetnsTag("kvboox");
    test::TempRoot root_;
    test::NetnsSet namespaces_;
    fs::path apk_;
    fs::path storage_;
    platform::Process tablet_;
};

TEST_F(BooxDropTablet, SendsReadsBackAndLeavesNoReadbackFile) {
    StartTablet();
    Json outcome = Send();
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    EXPECT_EQ(outcome["progress"], Json::array({"Przesyłanie KorvaneONX.apk przez BOOXDrop — Note Air3 C…",
                                                "Sprawdzanie przesłanego APK…"}));
    // The helper reports whether APK + ".received" exists next to the source APK; it must be gone
    // after the transfer.
    EXPECT_EQ(outcome["received_left"], false);
    // The file stored under Download must hash the same as the source APK.
    EXPECT_EQ(Sha256FileHex(storage_ / "Download" / "KorvaneONX.apk"), Sha256FileHex(apk_));
}

TEST_F(BooxDropTablet, FaultsOfTheTablet) {
    const std::string refused = "Nie potwierdzono zgodności pliku na tablecie. Nie instaluj go; ponów przesłanie.";
    struct Case {
        std::vector<std::string> faults;
        bool ok;
        std::string error;
    };
    // All three readback faults yield the same refusal text, while a slow upload and a lowercase
    // name must still succeed.
    const Case cases[] = {
        {{"--truncate-readback"}, false, refused},
        {{"--change-byte"}, false, refused},
        {{"--longer-readback"}, false, refused},
        {{"--slow-upload"}, true, ""},
        {{"--lowercase-name"}, true, ""},
        {{"--refuse-upload"}, false, "BOOXDrop nie przyjął APK (HTTP 403)."},
        {{"--no-list"}, false, "Odpowiedź BOOXDrop nie zawiera listy plików."},
    };
    for (const Case& c : cases) {
        StartTablet(c.faults);
        Json outcome = Send();
        EXPECT_EQ(outcome["ok"], c.ok) << c.faults[0] << " " << outcome.dump();
        EXPECT_EQ(outcome["error"], c.error) << c.faults[0];
        EXPECT_EQ(outcome["received_left"], false) << c.faults[0];
        // Each case gets its own tablet. The handle is reset after Terminate so TearDown does not
        // stop it again. Storage is wiped with the error_code overload, so a missing directory
        // does not throw and the next case starts without the previous upload.
        tablet_.Terminate(0);
        tablet_ = platform::Process();
        std::error_code ec;
        fs::remove_all(storage_, ec);
    }
}

TEST_F(BooxDropTablet, DeviceWithoutModelIsABoox) {
    StartTablet({"--no-model"});
    Json outcome = Send();
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    // With no model reported, the first progress line names the device as BOOX.
    EXPECT_EQ(outcome["progress"][0], "Przesyłanie KorvaneONX.apk przez BOOXDrop — BOOX…");
}

// The whole way of the tablets window: the release admitted and the APK
// fetched from the reference central platform through the installer's own
// HTTP worker, then sent to the tablet and read back. Both services live in
// the namespace, so the helper reaches them without leaving it.
TEST_F(BooxDropTablet, ThroughTheCentralPlatformAndTheHttpWorker) {
    StartTablet();
    const fs::path work = root_.Path() / "central";
    const std::string script = (test::SourceDir() / "tools/demo/start-central.sh").string();
    // The destructor runs the stop script even when an ASSERT below returns early.
    struct StopCentral {
        std::string ns, script, work;
        ~StopCentral() { RunCommand({"ip", "netns", "exec", ns, "bash", script, "--stop", work}); }
    } stop{ns_, script, work.string()};
    // The central platform is started inside the same namespace with a 3-minute limit; the
    // net-config.json it leaves under work is then handed to the helper.
    CommandResult central = RunCommand({"ip", "netns", "exec", ns_, "env",
                                        "KORVANE_CENTRAL_OWNER_PID=" + std::to_string(platform::CurrentProcessId()),
                                        "KORVANE_CENTRAL_RELEASE=" KORVANE_TEST_RELEASE, "bash", script, KORVANE_TEST_BUILD_DIR, work.string(), "0"},
                                       std::chrono::minutes(3));
    ASSERT_EQ(central.exitCode, 0) << central.out;

    CommandResult sent = RunCommand({"ip", "netns", "exec", ns_, "env",
                                     "KORVANE_NET_CONFIG=" + (work / "net-config.json").string(),
                                     "KORVANE_SYSTEM_ROOT=" + root_.Path().string(), KORVANE_BOOXDROP_HELPER,
                                     "--through-central", test::InstallerExecutable().string(), "0.9.8",
                                     "http://10.1.5.106:8085"},
                                    std::chrono::minutes(2));
    ASSERT_EQ(sent.exitCode, 0) << sent.out;
    auto outcome = TryParseJson(sent.out);
    ASSERT_TRUE(outcome && outcome->is_object()) << sent.out;
    EXPECT_EQ((*outcome)["ok"], true) << sent.out;
    EXPECT_EQ((*outcome)["progress"].back(), "Sprawdzanie przesłanego APK…") << sent.out;
    const fs::path received = storage_ / "Download" / "KorvaneONX.apk";
    ASSERT_TRUE(fs::exists(received));
    // What the tablet holds is the published APK of that version, byte for byte.
    const fs::path published = work / "downloads";
    bool matched = false;
    // The published tree is scanned recursively, and the last file named KorvaneONX-0.9.8.apk
    // found decides matched.
    for (const auto& entry : fs::recursive_directory_iterator(published)) {
        if (entry.path().filename() == "KorvaneONX-0.9.8.apk") matched = Sha256FileHex(entry.path()) == Sha256FileHex(received);
    }
    EXPECT_TRUE(matched);
}

TEST_F(BooxDropTablet, NothingListensOnAnotherPort) {
    StartTablet();
    // Nothing listens on 8086, so the transfer must fail with a non-empty error while the tablet
    // on 8085 keeps running.
    Json outcome = Send("http://10.1.5.106:8086");
    EXPECT_EQ(outcome["ok"], false);
    EXPECT_NE(outcome["error"], "");
}

}  // namespace
}  // namespace korvane::onyx
