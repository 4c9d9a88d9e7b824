// The reference school server's INI: the switches a test or the demo uses to
// start it in its own process (a free port reported in a ready file,
// certificate files, the owner it ends with).
#include "common/Errors.h"
#include "platform/Random.h"
#include "tools/school-server/SrvConfig.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane::srv {
namespace {

namespace fs = std::filesystem;

TEST(SrvConfig, FreePortOnlyWithAReadyFile) {
    const fs::path folder = fs::temp_directory_path() / ("korvane-test-srvconfig-" + NewGuid().Hex32());
    fs::create_directories(folder);
    const std::string reference =
        "[reference]\nready_file=/run/srv/ready.json\nowner_pid=4242\ncertificate_file=/pki/school.pem\n"
        "private_key_file=/pki/school.key\n";
    struct Case {
        const char* name;
        std::string ini;
        bool loads;
    } cases[] = {
        {"a fixed port", "[server]\nport=8787\n", true},
        {"port 0 alone", "[server]\nport=0\n", false},
        {"no port", "[tls]\nport=0\n", false},
        {"port 0 with a ready file", "[server]\nport=0\n" + reference, true},
        {"a port out of range with a ready file", "[server]\nport=70000\n" + reference, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ini = folder / "KorvaneSRV.ini";
        std::ofstream(ini, std::ios::trunc) << c.ini;
        if (!c.loads) {
            EXPECT_THROW(LoadSrvConfig(ini), SetupError);
            continue;
        }
        const SrvConfig config = LoadSrvConfig(ini);
        const bool referenced = c.ini.find("[reference]") != std::string::npos;
        EXPECT_EQ(config.readyFile, referenced ? fs::path("/run/srv/ready.json") : fs::path());
        EXPECT_EQ(config.ownerPid, referenced ? 4242 : 0);
        EXPECT_EQ(config.certificateFile, referenced ? fs::path("/pki/school.pem") : fs::path());
        EXPECT_EQ(config.privateKeyFile, referenced ? fs::path("/pki/school.key") : fs::path());
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace korvane::srv
