// The transfer against the reference BOOXDrop tablet on 10.1.5.106:8085 inside
// a network namespace of its own: the address exists only there, the helper
// that sends runs there too. Needs root and `ip netns`.
#include "common/Json.h"
#include "common/Sha256.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace korvane::onyx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

CommandResult RunCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
    platform::ProcessStart start;
    start.program = args.front();
    start.args.assign(args.begin() + 1, args.end());
    start.pipeStdout = true;
    start.pipeStderr = true;
    platform::Process process = platform::Process::Start(start);
    platform::ProcessOutput output = process.ReadOutput(1 << 16, limit);
    auto code = process.Wait(limit);
    if (!code) process.Terminate(124);
    return {code.value_or(124), output.out + output.err};
}

class BooxDropTablet : public testing::Test {
protected:
    void SetUp() override {
        if (platform::CurrentUserId() != 0) GTEST_SKIP() << "network namespaces need root";
        if (!platform::FindProgram("ip")) GTEST_SKIP() << "no ip program";
        RunCommand({"ip", "netns", "del", ns_});
        if (RunCommand({"ip", "netns", "add", ns_}).exitCode != 0) GTEST_SKIP() << "ip netns is unavailable";
        created_ = true;
        Must({"ip", "-n", ns_, "link", "set", "lo", "up"});
        Must({"ip", "-n", ns_, "addr", "add", "10.1.5.106/32", "dev", "lo"});
        apk_ = root_.Path() / "KorvaneONX.apk";
        std::string bytes(300'000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
        std::ofstream(apk_, std::ios::binary) << bytes;
        storage_ = root_.Path() / "tablet";
    }

    void TearDown() override {
        if (tablet_.Valid()) tablet_.Terminate(0);
        if (created_) RunCommand({"ip", "netns", "del", ns_});
    }

    void Must(const std::vector<std::string>& args) {
        CommandResult result = RunCommand(args);
        ASSERT_EQ(result.exitCode, 0) << args[1] << " " << args[2] << ": " << result.out;
    }

    void StartTablet(const std::vector<std::string>& faults = {}) {
        platform::ProcessStart start;
        start.program = "ip";
        start.args = {"netns", "exec", ns_, KORVANE_BOOXDROP_TABLET, "10.1.5.106", "8085", storage_.string()};
        start.args.insert(start.args.end(), faults.begin(), faults.end());
        start.pipeStdout = true;
        tablet_ = platform::Process::Start(start);
        std::string said;
        for (int i = 0; i < 100 && said.find('\n') == std::string::npos && tablet_.StdoutFd() >= 0; ++i)
            said += tablet_.ReadOutput(256, 100ms).out;
        ASSERT_EQ(said, "ready\n");
    }

    Json Send(const std::string& address = "http://10.1.5.106:8085") {
        CommandResult result = RunCommand({"ip", "netns", "exec", ns_, KORVANE_BOOXDROP_HELPER, address, apk_.string()});
        EXPECT_EQ(result.exitCode, 0) << result.out;
        auto answer = TryParseJson(result.out);
        EXPECT_TRUE(answer && answer->is_object()) << result.out;
        return answer ? *answer : Json::object();
    }

    const std::string ns_ = "kvboox" + std::to_string(platform::CurrentProcessId() % 100000);
    test::TempRoot root_;
    bool created_ = false;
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
    EXPECT_EQ(outcome["received_left"], false);
    EXPECT_EQ(Sha256FileHex(storage_ / "Download" / "KorvaneONX.apk"), Sha256FileHex(apk_));
}

TEST_F(BooxDropTablet, FaultsOfTheTablet) {
    const std::string refused = "Nie potwierdzono zgodności pliku na tablecie. Nie instaluj go; ponów przesłanie.";
    struct Case {
        std::vector<std::string> faults;
        bool ok;
        std::string error;
    };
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
    EXPECT_EQ(outcome["progress"][0], "Przesyłanie KorvaneONX.apk przez BOOXDrop — BOOX…");
}

TEST_F(BooxDropTablet, NothingListensOnAnotherPort) {
    StartTablet();
    Json outcome = Send("http://10.1.5.106:8086");
    EXPECT_EQ(outcome["ok"], false);
    EXPECT_NE(outcome["error"], "");
}

}  // namespace
}  // namespace korvane::onyx
