/*
 * Supports database tests: one initialised data folder per process serves as a template, test
 * ports are reserved across test programs, the release payload is written, and each DbTest root
 * can be seeded as an installing server. SharedTemplate runs the engine's install tool once, and
 * SeedFromTemplate copies its data, hands them to the database account, stores protected secrets
 * and writes a receipt matching TestIdentity and TestDbPort. SetUp must run before seeding since
 * it writes payload_, and TearDown sweeps services and kills leftover processes.
 */
#include "tests/modules/DbTestSupport.h"

#include "common/Json.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/Ports.h"
#include "platform/PrivateFolder.h"
#include "platform/Process.h"
#include "platform/SystemAccounts.h"
#include "tools/release/DatabasePayload.h"

#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// The shared template: an initialised data folder and its root password.
struct Template {
    // Temporary folder holding the written payload and the initialised data subfolder.
    fs::path folder;
    // Root password the template data were initialised with; seeded roots protect this same value
    // so RootQuery can log in.
    std::string rootSecret;
};

const Template& SharedTemplate() {
    // Built once and never deleted, so the exit hook can still reach it through SharedTemplate
    // during shutdown.
    static Template* shared = [] {
        auto* t = new Template;
        std::string pattern = (fs::temp_directory_path() / "korvane-db-template-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern's own buffer is
        // passed.
        t->folder = mkdtemp(pattern.data());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(SharedTemplate().folder, ec);
        });
        auto [payload, manifest] = WriteTestPayload(t->folder / "payload");
        t->rootSecret = std::string(64, 'a');
        // Each character is the hex digit of (i * 7 + pid) mod 16; with pid 3, index 0 gives '3'
        // and index 1 gives 'a'.
        for (std::size_t i = 0; i < t->rootSecret.size(); ++i) t->rootSecret[i] = "0123456789abcdef"[(i * 7 + getpid()) % 16];
        InvokeDbProcess(payload / "engine/bin/mariadb-install-db.exe",
                        {"--datadir=" + (t->folder / "data").string(), "--port=3307", "--silent"},
                        t->rootSecret + "\n");
        return t;
    }();
    return *shared;
}

// Seeded instances start well after their port was chosen: outside the
// ephemeral range, where another test's client connection may take a port
// at any moment, and locked so that test programs beside us never pick it.
int ReserveTestPort() {
    // Candidates are 16000 to 27999; a start offset of pid * 37 spreads processes apart, e.g. pid
    // 100 first tries 19700, and each port is tried once.
    const int span = 12000, base = 16000;
    for (int i = 0; i < span; ++i) {
        const int port = base + (getpid() * 37 + i) % span;
        const fs::path lock = fs::temp_directory_path() / ("korvane-db-test-port-" + std::to_string(port) + ".lock");
        // The lock file per port is shared by every test program on the machine through the
        // temporary folder.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // A port is taken only when its lock is won and nothing listens on it; otherwise the
        // descriptor is closed and the next port tried.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && platform::TcpPortAvailable(port)) return port;  // held until exit
        ::close(fd);
    }
    // Thrown after the whole span was tried.
    throw SetupError("Brak wolnego portu testowego.");
}

void WriteFile(const fs::path& file, const std::string& content, unsigned mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    // Mode bits come from the payload entry, e.g. executables keep their execute bits.
    fs::permissions(file, static_cast<fs::perms>(mode));
}

}  // namespace

int TestDbPort() {
    // Reserved once, so every test of the process uses the same port.
    static const int port = ReserveTestPort();
    return port;
}

int SpareTestPort() {
    // Distinct from TestDbPort: that port's lock stays held on another open file, so this search
    // cannot win it again.
    static const int port = [] {
        TestDbPort();  // the first one first, so the two never swap
        return ReserveTestPort();
    }();
    return port;
}

KorvaneDbIdentity TestIdentity() {
    return {"42", "123456", "0f8fad5b-d9cb-469f-a165-70867728950e",
            "a3f1c0ffee0000000000000000000000000000000000000000000000000000aa"};
}

// Identical to the test school except for its installation id.
KorvaneDbIdentity OtherSchool() {
    KorvaneDbIdentity other = TestIdentity();
    other.installationId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    return other;
}

// Returns the payload folder and its manifest, both inside database-payload under the given
// folder.
std::pair<fs::path, fs::path> WriteTestPayload(const fs::path& folder) {
    for (const auto& file : release::DatabasePayloadFiles()) {
        WriteFile(folder / file.name, file.content, file.mode);
    }
    return {folder / "database-payload/payload", folder / "database-payload/database-payload.json"};
}

// Rewrites the manifest after a test changed the payload: every regular file with its
// forward-slash relative path and SHA-256, under fixed engine and client versions.
void RehashPayload(const fs::path& payload, const fs::path& manifest) {
    Json files = Json::array();
    for (const auto& entry : fs::recursive_directory_iterator(payload)) {
        if (!entry.is_regular_file()) continue;
        files.push_back({{"path", entry.path().lexically_relative(payload).generic_string()},
                         {"sha256", Sha256FileHex(entry.path())}});
    }
    std::ofstream(manifest) << WriteJson(Json{{"engine_version", "10.11.14"}, {"client_version", "3.4.9"}, {"files", files}});
}

namespace {

// Any send throws, so an engine built for these tests cannot reach the network.
class NoNetwork final : public KorvaneTransport {
public:
    HttpResponse Send(const HttpRequest&, std::chrono::milliseconds) override {
        throw SetupError("Testy bazy nie korzystaja z sieci.");
    }
};

}  // namespace

std::unique_ptr<KorvaneEngine> NewDbTestEngine(const fs::path& serviceFolder, platform::Clock& clock) {
    // Kept for the whole process because each engine holds a reference to it.
    static NoNetwork* network = new NoNetwork;
    auto engine = std::make_unique<KorvaneEngine>(clock, *network, platform::GetKnownFolders(),
                                                  KorvaneEnginePaths{});
    // An empty folder keeps the engine's default service manager.
    if (!serviceFolder.empty()) engine->services.serviceManager = platform::NewLinuxServiceManager(serviceFolder);
    return engine;
}

void DbTest::SetUp() {
    services_ = platform::GetKnownFolders().programData / "KorvaneServices";
    ServiceSweep::Watch(services_);
    TestDbPort();  // reserved before any test forks
    // The payload lies under the test root, so SeedFromTemplate hashes this copy's schema.
    std::tie(payload_, manifest_) = WriteTestPayload(root_.Path() / "release");
    engine_ = NewDbTestEngine(services_);
}

void DbTest::TearDown() {
    ServiceSweep::Sweep(services_);
    // Whatever still runs from this test's root (a tool of a killed run, a
    // server started just before its record was written) ends with the test.
    for (int i = 0; i < 50; ++i) {
        auto left = platform::ProcessesUsing(root_.Path());
        if (left.empty()) break;
        for (int pid : left) {
            if (pid != getpid()) ::kill(pid, SIGKILL);
        }
        usleep(100'000);
    }
}

void DbTest::SeedFromTemplate(bool schemaComplete) {
    const Template& t = SharedTemplate();
    platform::CreateDirectoriesNoLinks(Root().parent_path(), 0755);  // as the creation leaves it
    platform::SetPrivateDirectory(Root());
    fs::create_directories(Root() / "private");
    // Copying the template replaces a fresh initialisation for each test.
    fs::copy(t.folder / "data", Root() / "data", fs::copy_options::recursive);
    // The data are the server account's, as an initialisation leaves them.
    const platform::SystemAccount account = platform::EnsureSystemAccount(kKorvaneDbAccount, "KorvaneDB");
    for (const auto& entry : fs::recursive_directory_iterator(Root() / "data")) {
        // lchown changes links themselves rather than their targets; the first failure stops the
        // seeding.
        ASSERT_EQ(::lchown(entry.path().c_str(), account.uid, account.gid), 0) << entry.path();
    }
    platform::CreateFileExclusive(Root() / "private/root.dpapi", db::ProtectDbSecret(SecretText::Copy(t.rootSecret)), 0600);
    platform::CreateFileExclusive(Root() / "private/srv.dpapi", db::ProtectDbSecret(SecretText::Copy(std::string(64, 'b'))), 0600);
    const KorvaneDbIdentity id = TestIdentity();
    const int port = TestDbPort();
    Json receipt = Json::object();
    receipt["created_by"] = "KorvaneSETUP";
    receipt["service"] = "KorvaneDB";
    // An installing receipt; schemaComplete lets a test seed either a finished or an unfinished
    // schema.
    receipt["status"] = "installing";
    receipt["root"] = Root().string();
    receipt["port"] = port;
    receipt["school_id"] = id.schoolId;
    receipt["rspo"] = id.rspo;
    receipt["installation_id"] = id.installationId;
    receipt["srv_identity_sha256"] = id.srvIdentitySha256;
    const KorvaneDbEngine engine = GetKorvaneDbEngine();
    receipt["engine_version"] = engine.version;
    receipt["engine_sha256"] = engine.sha256;
    receipt["schema_sha256"] = Sha256FileHex(payload_ / "SCHOOL.sql");
    receipt["config_sha256"] = "";
    receipt["schema_complete"] = schemaComplete;
    db::WriteDbReceipt(Root(), receipt);
}

std::string DbTest::RootQuery(const std::string& sql, const std::string& database) {
    // The option file lies in the test root rather than Root()/private, and the client connects
    // through the server's socket under Root()/tmp.
    const SecretText secret = db::ReadDbSecret(Root() / "private/root.dpapi");
    DbClientOptionFile options(root_.Path() / "test-client.ini", secret, Root() / "tmp/mysqld.sock");
    return QueryDb({Root() / "engine/bin/mariadb.exe", options.Arguments()}, database, sql);
}

std::vector<std::string> DbTest::LeftOptionFiles() const {
    std::vector<std::string> left;
    std::error_code ec;
    // The error code makes a missing private folder give an empty list.
    for (const auto& entry : fs::directory_iterator(Root() / "private", ec)) {
        if (entry.path().extension() == ".ini") left.push_back(entry.path().filename().string());
    }
    return left;
}

}  // namespace korvane::test
