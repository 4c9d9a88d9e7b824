// Services as systemd units. Our record of each service keeps what the
// caller gave (the Windows-style command line, failure actions); the unit is
// written from it, and systemd tells the state, the main pid and what it
// would run. A unit of the same name that is not ours is reported as it is,
// so the ownership checks see it as foreign.
#include "platform/ServiceManager.h"

#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/linux/ServiceManagerSystemdUnit.h"
#include "platform/linux/ServiceRecords.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using service_records::CheckName;
using service_records::Missing;
using service_records::Quoted;

// Bounds each systemctl run twice: the read of its output and then the wait for its exit. The 120
// 000 ms matches the 120 s named in the timeout message in Systemctl.
constexpr milliseconds kSystemctlLimit{120'000};
// Used by Stop as the wait after SIGKILL, and by Systemctl to reap a systemctl it has terminated.
constexpr milliseconds kKillWait{5000};
// Pause between `systemctl show` polls in WaitStopped; a 5000 ms wait makes about 100 polls.
constexpr milliseconds kStatePoll{50};
// Cap on the unit file read in RunsOurCommand; when that read yields no text, the unit counts as
// not ours.
constexpr std::size_t kMaxUnitBytes = 65536;

struct SystemctlResult {
    // Stays -1 only in a default-built result; Systemctl always fills it from the exit code it
    // got.
    int exitCode = -1;
    std::string out;
    std::string err;
};

using Properties = std::map<std::string, std::string>;

// The first line of what systemctl said, for a message.
std::string FirstLine(const std::string& text) {
    // With no newline, find gives npos and the whole text is kept; a long first line is cut to 300
    // characters.
    std::string line = text.substr(0, text.find('\n'));
    return line.size() > 300 ? line.substr(0, 300) : line;
}

// The argv of the ExecStart property as systemctl shows it, words joined by blanks.
std::string ShownCommand(const std::string& execStart) {
    // systemctl shows ExecStart as "{ path=/bin/a ; argv[]=/bin/a -v ; ignore_errors=no ... }";
    // the 7 skipped characters are "argv[]=", so this example gives "/bin/a -v", and text without
    // "argv[]=" gives an empty string.
    const auto begin = execStart.find("argv[]=");
    if (begin == std::string::npos) return {};
    const auto end = execStart.find(" ; ", begin);
    return execStart.substr(begin + 7, end == std::string::npos ? std::string::npos : end - begin - 7);
}

// Every public call checks the name and most take the per-name record lock before touching
// systemd, so concurrent changes to one service are serialised through the record folder.
class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(const SystemdServicePaths& paths)
        : paths_(paths),
          records_(paths.recordFolder.empty() ? SystemServiceRecordFolder() : paths.recordFolder) {}

    std::optional<ServiceConfig> Query(std::string_view name) override {
        CheckName(name);
        // Show fills every key it asks for, so the at() calls below cannot throw for these keys.
        const Properties unit = Show(name);
        auto record = records_.Read(name);
        const bool masked = unit.at("UnitFileState") == "masked";
        // A disabled service of ours is a /dev/null mask link at the unit path, which fails the
        // fragment check in RunsOurCommand, so it must be recognised before that check; the record
        // is returned with its own Disabled start type.
        if (record && record->startType == ServiceStartType::Disabled && masked && OurMask(name)) return record;
        if (!Loaded(unit)) return std::nullopt;  // a record whose unit was removed is no service
        // A unit without our record, or whose file differs from what the record would write, is
        // described from systemd alone.
        if (!record || !RunsOurCommand(*record, unit)) return Foreign(name, unit);
        // The record's start type is replaced by what systemd reports, so a unit enabled or
        // disabled by hand shows as Automatic or Manual.
        record->startType = unit.at("UnitFileState") == "enabled" ? ServiceStartType::Automatic
                                                                  : ServiceStartType::Manual;
        return record;
    }

    void Create(const ServiceConfig& config) override {
        // All checks that need no lock come first: the config, the account, and whether a unit can
        // carry it.
        service_records::CheckNewConfig(config);
        if (config.account != "LocalSystem" && !IsSystemAccountName(config.account)) {
            throw SetupError("Usługa " + Quoted(config.name) + " nie może działać na koncie " +
                             Quoted(config.account) + ".");
        }
        SystemdUnitText(config);  // refuses what a unit cannot carry before anything is written
        const auto lock = records_.Lock(config.name);
        // The lock is held from here, so no other call of ours can create the same name between
        // this check and the write; a mask link counts as existing even though systemd loads it as
        // masked.
        if (Loaded(Show(config.name)) || IsMaskLink(UnitPath(config.name))) {
            throw SetupError("Usługa " + Quoted(config.name) + " już istnieje.");
        }
        // A record left without a unit is dropped so Create can write a fresh one.
        if (records_.Read(config.name)) records_.Remove(config.name);  // its unit was removed by hand
        records_.Create(config);
        Apply(config);
    }

    void SetStartType(std::string_view name, ServiceStartType startType) override {
        Change(name, [&](ServiceConfig& config) { config.startType = startType; });
    }

    void SetFailureActions(std::string_view name, const std::vector<unsigned>& restartDelaysMs,
                           unsigned resetSeconds) override {
        // Delays are checked before Change takes the lock, so bad input never reaches the record.
        service_records::CheckDelays(name, restartDelaysMs);
        Change(name, [&](ServiceConfig& config) {
            service_records::SetRestartDelays(config, restartDelaysMs, resetSeconds);
        });
    }

    void SetFailureActionsOnNonCrash(std::string_view name, bool enabled) override {
        Change(name, [&](ServiceConfig& config) { service_records::SetNonCrashFailures(config, enabled); });
    }

    void Start(std::string_view name) override {
        auto config = Query(name);
        if (!config) throw Missing(name);
        // systemd would refuse a masked dependency too; our sentence names it.
        for (const auto& dependency : config->dependencies) {
            const auto required = Query(dependency);
            if (!required) throw Missing(dependency);
            if (required->startType == ServiceStartType::Disabled) throw service_records::Disabled(dependency);
        }
        const auto lock = records_.Lock(name);
        // The start type was read before the lock; the check repeats the Disabled case only for
        // the service itself.
        if (config->startType == ServiceStartType::Disabled) throw service_records::Disabled(name);
        const SystemctlResult started = Systemctl({"start", SystemdUnitName(name)});
        if (started.exitCode != 0) {
            // The message carries systemctl's first error line and the journalctl command from
            // LogHint.
            throw SetupError("Nie uruchomiono usługi " + Quoted(name) + ": " + FirstLine(started.err) +
                             " Szczegóły: " + LogHint(name) + ".");
        }
    }

    void Stop(std::string_view name, milliseconds wait) override {
        if (!Query(name)) throw Missing(name);
        const auto lock = records_.Lock(name);
        const std::string unit = SystemdUnitName(name);
        // systemd sends SIGTERM and cancels a pending restart; SIGKILL follows
        // after our wait, not the unit's.
        Systemctl({"stop", "--no-block", unit});
        if (!WaitStopped(name, wait)) {
            Systemctl({"kill", "--signal=SIGKILL", unit});
            // After SIGKILL the service gets kKillWait more; if it is still not down, Stop throws
            // and skips reset-failed.
            if (!WaitStopped(name, kKillWait)) throw SetupError("Nie zatrzymano usługi " + Quoted(name) + ".");
        }
        // A stop by SIGKILL leaves the unit "failed"; this stop was asked for.
        Systemctl({"reset-failed", unit});
    }

    ServiceStatus Status(std::string_view name) override {
        // Query rejects unknown and foreign-removed services; the state then comes from a second
        // show.
        if (!Query(name)) throw Missing(name);
        return Running(Show(name));
    }

    void Delete(std::string_view name) override {
        CheckName(name);
        const auto lock = records_.Lock(name);
        auto record = records_.Read(name);
        if (!record) throw Missing(name);
        const Properties unit = Show(name);
        // Our own mask is exempt from the ownership check, as in Query and Change.
        const bool ourMask = record->startType == ServiceStartType::Disabled && OurMask(name);
        if (!ourMask && Loaded(unit) && !RunsOurCommand(*record, unit)) {
            throw SetupError("Nie usunięto usługi " + Quoted(name) + ": jednostka systemd nie należy do instalatora.");
        }
        // Only a unit that is active, running and has a main pid blocks the delete; other states
        // go ahead.
        if (Running(unit).state == ServiceState::Running) {
            throw SetupError("Nie usunięto uruchomionej usługi " + Quoted(name) + ".");
        }
        Systemctl({"disable", SystemdUnitName(name)});
        std::error_code ec;
        // std::filesystem::remove reports no error for a path that is already gone, so a unit
        // removed by hand does not stop the delete.
        fs::remove(UnitPath(name), ec);
        if (ec) throw SetupError("Nie usunięto jednostki usługi " + Quoted(name) + ": " + ec.message());
        Reload();
        Systemctl({"reset-failed", SystemdUnitName(name)});
        // The record goes last: if any step above throws, the record remains and the delete can be
        // tried again.
        records_.Remove(name);
    }

    // Only services with a record are listed, not every systemd unit.
    std::vector<std::string> List() override { return records_.Names(); }

    // Output goes to the journal, so there is no log file; LogHint gives the command instead.
    fs::path LogPath(std::string_view) override { return {}; }

    std::string LogHint(std::string_view name) override {
        CheckName(name);
        return "journalctl -u " + SystemdUnitName(name);
    }

    bool StartsAtBoot() override { return true; }

private:
    fs::path UnitPath(std::string_view name) const { return paths_.unitFolder / SystemdUnitName(name); }

    static bool Loaded(const Properties& unit) {
        // An empty LoadState means systemctl printed no such line.
        const std::string& state = unit.at("LoadState");
        return state != "not-found" && !state.empty();
    }

    static bool IsMaskLink(const fs::path& path) {
        std::error_code ec;
        // Only a symlink whose target is exactly "/dev/null" counts; a failed status check makes
        // is_symlink false, and read_symlink runs only for a symlink.
        return fs::is_symlink(fs::symlink_status(path, ec)) && fs::read_symlink(path, ec) == "/dev/null";
    }

    bool OurMask(std::string_view name) const { return IsMaskLink(UnitPath(name)); }

    // Our unit, with nothing added by drop-ins, loaded as it is on disk, and
    // its ExecStart line exactly the one the record gives.
    bool RunsOurCommand(const ServiceConfig& record, const Properties& unit) const {
        // A fragment loaded from elsewhere, any drop-in, or a pending reload means systemd may run
        // something other than this file.
        if (fs::path(unit.at("FragmentPath")) != UnitPath(record.name) || !unit.at("DropInPaths").empty() ||
            unit.at("NeedDaemonReload") == "yes") {
            return false;
        }
        const auto text = ReadFileLimited(UnitPath(record.name), kMaxUnitBytes);
        // A unit path that is itself a symlink is refused even when its target's text matches.
        if (!text || IsSymlink(UnitPath(record.name))) return false;
        const std::string expected = SystemdExecStartLine(record);
        // The account too: a unit that runs the command as someone else
        // (root instead of the service's own account) is not ours.
        const bool own = record.account != "LocalSystem";
        std::size_t lines = 0, accountLines = 0;
        bool same = false, sameAccount = true;
        for (std::size_t at = 0; at < text->size();) {
            // The last line, with no newline after it, still ends at the text size because npos is
            // larger.
            const auto end = std::min(text->find('\n', at), text->size());
            const std::string_view line(text->data() + at, end - at);
            if (line.starts_with("ExecStart=")) {
                ++lines;
                // Only the last ExecStart line decides `same`, but the final check also demands
                // exactly one such line.
                same = line == expected;
            } else if (line.starts_with("User=") || line.starts_with("Group=")) {
                ++accountLines;
                // For LocalSystem `own` is false, so any User= or Group= line turns sameAccount
                // false.
                sameAccount = sameAccount && own && line.substr(line.find('=') + 1) == record.account;
            }
            at = end + 1;
        }
        return lines == 1 && same && sameAccount && accountLines == (own ? 2u : 0u);
    }

    static ServiceConfig Foreign(std::string_view name, const Properties& unit) {
        ServiceConfig config;
        config.name = std::string(name);
        config.displayName = unit.at("Description");
        config.binaryPath = ShownCommand(unit.at("ExecStart"));
        const std::string& state = unit.at("UnitFileState");
        // Only "enabled" and "masked" map to Automatic and Disabled; any other file state, static
        // included, reads as Manual.
        config.startType = state == "enabled" ? ServiceStartType::Automatic
                           : state == "masked" ? ServiceStartType::Disabled
                                               : ServiceStartType::Manual;
        return config;
    }

    static ServiceStatus Running(const Properties& unit) {
        // atoi gives 0 for an empty or non-numeric MainPID, which never counts as running.
        const int pid = std::atoi(unit.at("MainPID").c_str());
        if (unit.at("ActiveState") == "active" && unit.at("SubState") == "running" && pid > 0) {
            return {ServiceState::Running, pid};
        }
        // Any other combination returns a default-built status.
        return {};
    }

    template <class Edit>
    void Change(std::string_view name, const Edit& edit) {
        CheckName(name);
        const auto lock = records_.Lock(name);
        auto config = records_.Read(name);
        if (!config) throw Missing(name);
        const Properties unit = Show(name);
        // The same ownership rule as Delete: our mask passes, otherwise the unit must be loaded
        // and match the record.
        if (!(config->startType == ServiceStartType::Disabled && OurMask(name)) &&
            (!Loaded(unit) || !RunsOurCommand(*config, unit))) {
            throw SetupError("Nie zmieniono usługi " + Quoted(name) + ": jednostka systemd nie należy do instalatora.");
        }
        edit(*config);
        // Building the unit text before Replace means a config that no unit can carry is refused
        // while the record is still unchanged.
        SystemdUnitText(*config);
        records_.Replace(*config);
        Apply(*config);
    }

    // Writes the unit (or the mask that stands for a disabled service) and
    // brings systemd to it; a running service keeps running.
    void Apply(const ServiceConfig& config) {
        const std::string unit = SystemdUnitName(config.name);
        const fs::path path = UnitPath(config.name);
        std::error_code ec;
        // A disabled service becomes a mask link in place of the unit file, and no systemctl stop
        // is run.
        if (config.startType == ServiceStartType::Disabled) {
            Systemctl({"disable", unit});
            // The link is built beside the unit and renamed over it, so the unit path changes from
            // file to mask in one step; an old .mask is removed first because create_symlink fails
            // when the path exists.
            const fs::path link = path.string() + ".mask";
            fs::remove(link, ec);
            fs::create_symlink("/dev/null", link, ec);
            if (!ec) fs::rename(link, path, ec);
            if (ec) throw SetupError("Nie wyłączono usługi " + Quoted(config.name) + ": " + ec.message());
            Reload();
            return;
        }
        // Leaving Disabled: the mask link is removed so the unit path holds the written file.
        if (IsMaskLink(path)) fs::remove(path, ec);
        WriteFileAtomic(path, SystemdUnitText(config));
        ::chmod(path.c_str(), 0644);
        // The reload comes before enable or disable so systemd acts on the file just written.
        Reload();
        const SystemctlResult result =
            Systemctl({config.startType == ServiceStartType::Automatic ? "enable" : "disable", unit});
        if (result.exitCode != 0) {
            throw SetupError("Nie ustawiono uruchamiania usługi " + Quoted(config.name) + ": " + FirstLine(result.err));
        }
    }

    void Reload() {
        const SystemctlResult reloaded = Systemctl({"daemon-reload"});
        if (reloaded.exitCode != 0) {
            throw SetupError("systemd nie wczytał jednostek usług: " + FirstLine(reloaded.err));
        }
    }

    bool WaitStopped(std::string_view name, milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const Properties unit = Show(name);
            const std::string& state = unit.at("ActiveState");
            // Stopped means inactive or failed with no main pid; one check runs even when the wait
            // is zero.
            if ((state == "inactive" || state == "failed") && std::atoi(unit.at("MainPID").c_str()) == 0) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(kStatePoll);
        }
    }

    Properties Show(std::string_view name) {
        CheckName(name);
        static const char* const kKeys[] = {"LoadState",  "ActiveState",   "SubState",         "MainPID",
                                            "UnitFileState", "FragmentPath", "DropInPaths", "NeedDaemonReload",
                                            "ExecStart",  "Description"};
        std::vector<std::string> args{"show"};
        // Each key is passed as its own -p option.
        for (const char* key : kKeys) args.insert(args.end(), {"-p", key});
        args.push_back(SystemdUnitName(name));
        const SystemctlResult shown = Systemctl(args);
        if (shown.exitCode != 0) {
            throw SetupError("systemd nie podał stanu usługi " + Quoted(name) + ": " + FirstLine(shown.err));
        }
        Properties properties;
        // Every key starts out empty, so a property systemctl does not print reads as "" and at()
        // never throws.
        for (const char* key : kKeys) properties[key];
        for (std::size_t at = 0; at < shown.out.size();) {
            const auto end = std::min(shown.out.find('\n', at), shown.out.size());
            const std::string line = shown.out.substr(at, end - at);
            const auto eq = line.find('=');
            // Keys not asked for are skipped; the value is everything after the first '=', so an
            // ExecStart containing '=' stays whole.
            if (eq != std::string::npos && properties.contains(line.substr(0, eq))) {
                properties[line.substr(0, eq)] = line.substr(eq + 1);
            }
            at = end + 1;
        }
        return properties;
    }

    SystemctlResult Systemctl(const std::vector<std::string>& args) {
        ProcessStart start;
        start.program = paths_.systemctl;
        // No pager and no password prompt, so systemctl never waits on a terminal.
        start.args = {"--no-pager", "--no-ask-password"};
        start.args.insert(start.args.end(), args.begin(), args.end());
        start.pipeStdout = true;
        start.pipeStderr = true;
        Process process = Process::Start(start);
        // Output is capped at 1 MiB per stream within kSystemctlLimit.
        const ProcessOutput output = process.ReadOutput(1 << 20, kSystemctlLimit);
        // If the output read did not complete, the wait is zero: only an exit that has already
        // happened is taken.
        const auto code = process.Wait(output.complete ? kSystemctlLimit : milliseconds(0));
        if (!code) {
            // A systemctl that has not exited is terminated and reaped before the error is thrown.
            process.Terminate(-1);
            process.Wait(kKillWait);
            throw SetupError("systemctl nie odpowiedział w ciągu 120 s.");
        }
        return {*code, output.out, output.err};
    }

    SystemdServicePaths paths_;
    service_records::ServiceRecordFolder records_;
};

}  // namespace

// Each call builds an independent manager over the given paths.
std::unique_ptr<ServiceManager> NewSystemdServiceManager(const SystemdServicePaths& paths) {
    return std::make_unique<SystemdServiceManager>(paths);
}

}  // namespace korvane::platform
