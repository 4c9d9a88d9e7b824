/*
 * Keeps firewall rules as JSON records in a folder. When opened with filtering, it turns the whole
 * record set into one nftables table after every change. Create and Remove change a record and
 * then call Filter, which lists all records, renders them with FirewallNftablesText together with
 * the host's on-link subnets, and pipes the text to nft. When a boot unit folder is given, the
 * same text is also saved beside the records and a systemd unit loads it at startup; an empty rule
 * set removes both. Without filtering the class only reads and writes records.
 */
#include "platform/FirewallRules.h"

#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Routes.h"
#include "platform/linux/RecordStore.h"

#include <set>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Key names here must match those RuleFromJson reads, or every stored rule becomes unreadable.
Json RuleToJson(const FirewallRule& r) {
    Json j = Json::object();
    j["name"] = r.name;
    j["display_name"] = r.displayName;
    j["program"] = r.program;
    j["protocol"] = r.protocol;
    j["local_ports"] = r.localPorts;
    j["remote_addresses"] = r.remoteAddresses;
    j["profiles"] = r.profiles;
    j["direction"] = r.direction;
    j["action"] = r.action;
    j["interface_alias"] = r.interfaceAlias;
    j["local_address"] = r.localAddress;
    return j;
}

// Every key is required. A missing key or a value of the wrong JSON type throws, and any such
// failure becomes one SetupError that carries no cause.
FirewallRule RuleFromJson(const Json& j) {
    try {
        FirewallRule r;
        r.name = j.at("name").get<std::string>();
        r.displayName = j.at("display_name").get<std::string>();
        r.program = j.at("program").get<std::string>();
        r.protocol = j.at("protocol").get<std::string>();
        r.localPorts = j.at("local_ports").get<std::vector<int>>();
        r.remoteAddresses = j.at("remote_addresses").get<std::vector<std::string>>();
        r.profiles = j.at("profiles").get<std::string>();
        r.direction = j.at("direction").get<std::string>();
        r.action = j.at("action").get<std::string>();
        r.interfaceAlias = j.at("interface_alias").get<std::string>();
        r.localAddress = j.at("local_address").get<std::string>();
        return r;
    } catch (const std::exception&) {
        throw SetupError("Nieczytelny zapis reguły zapory.");
    }
}

class RecordFirewallRules : public FirewallRules {
public:
    // folder_ is declared before records_, so it copies the path before records_ takes it by move.
    // Reversing the declarations would copy a moved-from path.
    explicit RecordFirewallRules(fs::path folder, std::optional<FirewallFiltering> filtering = std::nullopt)
        : folder_(folder), records_(std::move(folder), "reguły zapory"), filtering_(std::move(filtering)) {}

    std::optional<FirewallRule> Find(std::string_view name) override {
        const auto record = records_.Read(name);
        if (!record) return std::nullopt;
        return RuleFromJson(*record);
    }
    void Create(const FirewallRule& rule) override {
        FirewallNftablesText({rule}, {});  // a rule the table cannot carry is refused before it is recorded
        // CreateNew returns false when a record of that name exists, so a duplicate name is
        // refused rather than overwritten.
        if (!records_.CreateNew(rule.name, RuleToJson(rule))) {
            throw SetupError("Reguła zapory \"" + rule.name + "\" już istnieje.");
        }
        // Filter runs after the record is written, so the table it rebuilds already includes the
        // new rule.
        Filter();
    }
    void Remove(std::string_view name) override {
        records_.Remove(name);
        Filter();
    }
    std::vector<FirewallRule> List() override {
        std::vector<FirewallRule> rules;
        for (const auto& record : records_.All()) rules.push_back(RuleFromJson(record));
        return rules;
    }

private:
    // The table follows the records as a whole; the same text is kept for
    // the unit that restores it at boot.
    void Filter() {
        if (!filtering_) return;
        // The table is rebuilt from every record rather than patched, so it mirrors the full
        // record set. One unreadable record makes List throw before nft is run.
        const std::vector<FirewallRule> rules = List();
        const std::string text = FirewallNftablesText(rules, LocalSubnets());
        ProcessStart start;
        start.program = filtering_->nft;
        // "-f -" makes nft read the ruleset from stdin. Stdin is closed after writing so nft sees
        // the end of input and applies it.
        start.args = {"-f", "-"};
        start.pipeStdin = true;
        start.pipeStderr = true;
        Process nft = Process::Start(start);
        nft.WriteStdin(text);
        nft.CloseStdin();
        // At most 64 KiB (1 << 16) of output is read, waiting up to 30 seconds. Only the first
        // stderr line goes into the error.
        const ProcessOutput output = nft.ReadOutput(1 << 16, std::chrono::seconds(30));
        const auto code = nft.Wait(std::chrono::seconds(30));
        if (code != 0) {
            // An empty code from Wait means nft gave no exit status within the wait, so it is
            // terminated before the error is thrown.
            if (!code) nft.Terminate(-1);
            throw SetupError("Zapora systemu nie przyjęła reguł KORVANE: " + output.err.substr(0, output.err.find('\n')));
        }
        // With no boot unit folder, the table is applied only to the running system.
        if (filtering_->bootUnitFolder.empty()) return;
        const fs::path saved = folder_ / "korvane.nft";
        const fs::path unit = filtering_->bootUnitFolder / kBootUnit;
        if (rules.empty()) {
            std::error_code ec;
            fs::remove(saved, ec);
            // symlink_status also finds a unit that is a dangling link. When no unit exists, there
            // is nothing to disable or reload.
            if (!fs::exists(fs::symlink_status(unit, ec))) return;
            // The unit is disabled while its file still exists; daemon-reload after the deletion
            // drops it from systemd.
            RunSystemctl({"disable", kBootUnit});
            fs::remove(unit, ec);
            RunSystemctl({"daemon-reload"});
            return;
        }
        // The saved text is written before the unit that points at it. daemon-reload follows so
        // that systemd reads the new unit before enable.
        WriteFileAtomic(saved, text);
        WriteFileAtomic(unit, BootUnitText(saved));
        RunSystemctl({"daemon-reload"});
        // Started too, so that systemd shows the table as applied.
        RunSystemctl({"enable", "--now", kBootUnit});
    }

    static constexpr const char* kBootUnit = "korvane-firewall.service";

    // DefaultDependencies=no with Before=network-pre.target orders the load ahead of networking.
    // oneshot with RemainAfterExit keeps the unit active after nft exits, and both paths are
    // quoted so spaces survive.
    std::string BootUnitText(const fs::path& saved) const {
        return "# KorvaneSETUP: reguły zapory KORVANE (tabela nftables inet korvane), odtwarzane przy starcie.\n"
               "[Unit]\n"
               "Description=Reguly zapory KORVANE\n"
               "DefaultDependencies=no\n"
               "Before=network-pre.target\n"
               "Wants=network-pre.target\n\n"
               "[Service]\n"
               "Type=oneshot\n"
               "RemainAfterExit=yes\n"
               "ExecStart=\"" + filtering_->nft.string() + "\" -f \"" + saved.string() + "\"\n\n"
               "[Install]\n"
               "WantedBy=multi-user.target\n";
    }

    // --no-pager and --no-ask-password keep systemctl from waiting on a pager or a password
    // prompt. A non-zero or missing code throws with the first stderr line.
    void RunSystemctl(const std::vector<std::string>& args) {
        ProcessStart start;
        start.program = filtering_->systemctl;
        start.args = {"--no-pager", "--no-ask-password"};
        start.args.insert(start.args.end(), args.begin(), args.end());
        start.pipeStderr = true;
        Process systemctl = Process::Start(start);
        const ProcessOutput output = systemctl.ReadOutput(1 << 16, std::chrono::seconds(60));
        const auto code = systemctl.Wait(std::chrono::seconds(60));
        if (code != 0) {
            if (!code) systemctl.Terminate(-1);
            throw SetupError("Nie ustawiono odtwarzania reguł zapory przy starcie: " +
                             output.err.substr(0, output.err.find('\n')));
        }
    }

    // The networks this computer is on ("LocalSubnet"): its on-link routes
    // outside the loopback and the tunnel.
    static std::vector<std::string> LocalSubnets() {
        std::set<std::string> subnets;
        for (const auto& route : Ipv4Routes()) {
            if (route.nextHop != "0.0.0.0" || route.interfaceAlias == "lo" || route.interfaceAlias == "KorvaneSchool" ||
                route.destinationPrefix.ends_with("/0")) {
                continue;
            }
            subnets.insert(route.destinationPrefix);
        }
        return {subnets.begin(), subnets.end()};
    }

    fs::path folder_;
    RecordFolder records_;
    std::optional<FirewallFiltering> filtering_;
};

}  // namespace

// Records only: filtering_ stays empty, so Filter returns at once and never runs nft or systemctl.
std::unique_ptr<FirewallRules> OpenFirewallRules(const fs::path& folder) {
    return std::make_unique<RecordFirewallRules>(folder);
}

std::unique_ptr<FirewallRules> OpenFilteringFirewallRules(const fs::path& folder, const FirewallFiltering& filtering) {
    return std::make_unique<RecordFirewallRules>(folder, filtering);
}

// Without KORVANE_SYSTEM_ROOT this is /var/lib/KorvaneSETUP/firewall, since programData is
// /var/lib there.
fs::path SystemFirewallRuleFolder() { return GetKnownFolders().programData / "KorvaneSETUP" / "firewall"; }

}  // namespace korvane::platform
