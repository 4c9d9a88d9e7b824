/*
 * Keeps each service's configuration as JSON in service.json inside its own 0700 folder under
 * folder_, and checks names and configurations before they are stored. Create uses mkdir as the
 * test for an existing name and then writes the record through Replace. Read parses the record
 * back and throws on unparsable text or a name mismatch. Every read first confirms that folder_ is
 * a directory owned by the effective user and not writable by group or others. Lock holds an
 * exclusive flock on a per-name .lock file for as long as the returned ServiceLock lives.
 */
#include "platform/linux/ServiceRecords.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform::service_records {
namespace {

namespace fs = std::filesystem;

// Upper bound passed to ReadFileLimited for any record file: 64 KiB.
constexpr std::uintmax_t kMaxRecordBytes = 65536;
constexpr const char* kConfigRecord = "service.json";

// Environment is stored as an array of [key, value] arrays, so order and repeated keys survive a
// round trip. An absent failure_restart_ms is written as null so that ConfigFromJson's at() still
// finds the key. An absent failureActions omits the key entirely, which ConfigFromJson detects
// with find.
Json ConfigToJson(const ServiceConfig& c) {
    Json env = Json::array();
    for (const auto& [key, value] : c.environment) env.push_back(Json::array({key, value}));
    Json j = Json::object();
    j["name"] = c.name;
    j["binary_path"] = c.binaryPath;
    j["display_name"] = c.displayName;
    j["start_type"] = StartTypeText(c.startType);
    j["account"] = c.account;
    j["dependencies"] = c.dependencies;
    j["failure_restart_ms"] = c.failureRestartMs ? Json(*c.failureRestartMs) : Json(nullptr);
    j["environment"] = env;
    if (c.failureActions) {
        j["failure_actions"] = Json{{"restart_delays_ms", c.failureActions->restartDelaysMs},
                                    {"reset_seconds", c.failureActions->resetSeconds},
                                    {"non_crash_failures", c.failureActions->onNonCrashFailures}};
    }
    return j;
}

// Inverse of StartTypeText over the three start types; unknown text gives nothing, which makes
// ConfigFromJson fail.
std::optional<ServiceStartType> StartTypeFromText(const std::string& text) {
    for (auto type : {ServiceStartType::Automatic, ServiceStartType::Manual, ServiceStartType::Disabled}) {
        if (StartTypeText(type) == text) return type;
    }
    return std::nullopt;
}

// A missing key or wrong type throws from at() or get(), and the catch turns it into nothing. Read
// reports every such case as a damaged record.
std::optional<ServiceConfig> ConfigFromJson(const Json& j) {
    try {
        ServiceConfig c;
        c.name = j.at("name").get<std::string>();
        c.binaryPath = j.at("binary_path").get<std::string>();
        c.displayName = j.at("display_name").get<std::string>();
        const auto startType = StartTypeFromText(j.at("start_type").get<std::string>());
        if (!startType) return std::nullopt;
        c.startType = *startType;
        c.account = j.at("account").get<std::string>();
        c.dependencies = j.at("dependencies").get<std::vector<std::string>>();
        if (!j.at("failure_restart_ms").is_null()) c.failureRestartMs = j.at("failure_restart_ms").get<unsigned>();
        // Each entry needs at least two items, or at() throws; items past the second are ignored.
        for (const auto& pair : j.at("environment")) {
            c.environment.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        }
        if (const auto actions = j.find("failure_actions"); actions != j.end()) {
            c.failureActions = ServiceFailureActions{actions->at("restart_delays_ms").get<std::vector<unsigned>>(),
                                                     actions->at("reset_seconds").get<unsigned>(),
                                                     actions->at("non_crash_failures").get<bool>()};
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Wraps the text in double quotes as it is, without escaping anything inside.
std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

void CheckName(std::string_view name) {
    // The first character must be a letter or digit, which refuses ".", ".." and a leading "-".
    // "/" never matches. Length is 1 to 128 characters, and \z anchors the true end of the text.
    static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9_.$-]{0,127}\\z");
    if (!pattern.Matches(std::string(name))) throw SetupError("Nieprawidłowa nazwa usługi " + Quoted(name) + ".");
}

void CheckDelays(std::string_view name, const std::vector<unsigned>& delays) {
    // An empty list passes; only a count above kMaxDelays is refused.
    if (delays.size() > ServiceRestartPolicy::kMaxDelays) {
        throw SetupError("Usługa " + Quoted(name) + " może mieć najwyżej " +
                         std::to_string(ServiceRestartPolicy::kMaxDelays) + " opóźnień ponownego uruchomienia.");
    }
}

void CheckNewConfig(const ServiceConfig& config) {
    CheckName(config.name);
    auto args = SplitWindowsCommandLine(config.binaryPath);
    // The first word of binaryPath, as SplitWindowsCommandLine splits it, must be absolute:
    // "/opt/app/run -x" passes, "run -x" fails.
    if (args.empty() || !fs::path(args[0]).is_absolute()) {
        throw SetupError("Usługa " + Quoted(config.name) + " wymaga pełnej ścieżki programu.");
    }
    for (const auto& dependency : config.dependencies) CheckName(dependency);
    // Delays are checked only when failure actions are present.
    if (config.failureActions) CheckDelays(config.name, config.failureActions->restartDelaysMs);
}

void SetRestartDelays(ServiceConfig& config, const std::vector<unsigned>& delaysMs, unsigned resetSeconds) {
    // value_or copies the current actions, so onNonCrashFailures is kept; with no actions, a
    // default-constructed one starts the edit.
    ServiceFailureActions actions = config.failureActions.value_or(ServiceFailureActions{});
    actions.restartDelaysMs = delaysMs;
    actions.resetSeconds = resetSeconds;
    config.failureActions = actions;
}

void SetNonCrashFailures(ServiceConfig& config, bool enabled) {
    // Copies the current actions, so the delays and reset time are kept.
    ServiceFailureActions actions = config.failureActions.value_or(ServiceFailureActions{});
    actions.onNonCrashFailures = enabled;
    config.failureActions = actions;
}

SetupError Missing(std::string_view name) { return SetupError("Usługa " + Quoted(name) + " nie istnieje."); }

SetupError Disabled(std::string_view name) {
    return SetupError("Usługa " + Quoted(name) + " jest wyłączona; nie uruchomiono jej.");
}

std::string StartTypeText(ServiceStartType type) {
    switch (type) {
        case ServiceStartType::Automatic: return "auto";
        case ServiceStartType::Manual: return "demand";
        case ServiceStartType::Disabled: return "disabled";
    }
    // Reached only for a value outside the three enumerators.
    return "demand";
}

std::optional<ServiceConfig> ServiceRecordFolder::Read(std::string_view name) {
    // The name is checked before it becomes a path, so it cannot point outside folder_.
    CheckName(name);
    auto text = ReadFile(name, kConfigRecord);
    if (!text) return std::nullopt;
    auto parsed = TryParseJson(*text);
    std::optional<ServiceConfig> config = parsed ? ConfigFromJson(*parsed) : std::nullopt;
    // A record whose stored name differs from its folder name, such as one copied into another
    // folder, counts as damaged.
    if (!config || config->name != name) throw SetupError("Uszkodzony zapis usługi " + Quoted(name) + ".");
    return config;
}

void ServiceRecordFolder::Create(const ServiceConfig& config) {
    EnsureFolder();
    const fs::path folder = Folder(config.name);
    // mkdir fails with EEXIST when the folder already exists, so the existence test and the
    // creation are one step.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) throw SetupError("Usługa " + Quoted(config.name) + " już istnieje.");
        throw SetupError("Nie utworzono zapisu usługi " + Quoted(config.name) + ": " + std::strerror(errno));
    }
    Replace(config);
}

void ServiceRecordFolder::Replace(const ServiceConfig& config) {
    WriteFileAtomic(Folder(config.name) / kConfigRecord, WriteJson(ConfigToJson(config)));
}

void ServiceRecordFolder::Remove(std::string_view name) {
    std::error_code ec;
    // remove_all reports no error for a missing folder. The lock file beside the folder is not
    // removed.
    fs::remove_all(Folder(name), ec);
    if (ec) throw SetupError("Nie usunięto usługi " + Quoted(name) + ": " + ec.message());
}

std::vector<std::string> ServiceRecordFolder::Names() {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder_ yields an empty list rather than an error.
    if (!fs::is_directory(folder_, ec)) return names;
    CheckFolderOwner();
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        // Only real directories count, so .lock files and symlinks are skipped; the list is then
        // sorted.
        if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> ServiceRecordFolder::ReadFile(std::string_view name, const char* file) {
    std::error_code ec;
    // Nothing when the whole record folder is missing; otherwise the result of ReadFileLimited on
    // that file.
    if (!fs::is_directory(folder_, ec)) return std::nullopt;
    CheckFolderOwner();
    return ReadFileLimited(Folder(name) / file, kMaxRecordBytes);
}

ServiceLock ServiceRecordFolder::Lock(std::string_view name) {
    CheckName(name);
    EnsureFolder();
    // Beside the service folders, so that it outlives a Delete and List never
    // takes it for a service. Never blocks on a planted FIFO (O_NONBLOCK and
    // the regular-file check), though the folder is ours alone anyway.
    const fs::path file = folder_ / (std::string(name) + ".lock");
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat st{};
    // A symlink at the lock path fails the open because of O_NOFOLLOW.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw SetupError("Nie otwarto blokady usługi " + Quoted(name) + ": " + std::strerror(errno));
    }
    // Retries only when a signal interrupts the wait. Any other error throws, and the descriptor
    // closes with fd.
    while (::flock(fd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw SetupError("Nie zablokowano usługi " + Quoted(name) + ": " + std::strerror(errno));
    }
    return ServiceLock(std::move(fd));
}

void ServiceRecordFolder::EnsureFolder() {
    // The owner check runs even when the folder already existed, so a folder with the wrong owner
    // or mode is refused.
    CreateDirectoriesNoLinks(folder_, 0700);
    CheckFolderOwner();
}

void ServiceRecordFolder::CheckFolderOwner() {
    struct stat st{};
    // lstat makes a symlink at folder_ fail the S_ISDIR test. The 022 mask refuses group or other
    // write bits: 0700 and 0755 pass, 0775 fails.
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        throw SetupError("Zapisy usług w " + Quoted(folder_.string()) + " nie należą wyłącznie do instalatora.");
    }
}

}  // namespace korvane::platform::service_records
