#include "platform/FirewallRules.h"

#include "common/Errors.h"
#include "platform/KnownFolders.h"
#include "platform/linux/RecordStore.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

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
    explicit RecordFirewallRules(fs::path folder) : records_(std::move(folder), "reguły zapory") {}

    std::optional<FirewallRule> Find(std::string_view name) override {
        const auto record = records_.Read(name);
        if (!record) return std::nullopt;
        return RuleFromJson(*record);
    }
    void Create(const FirewallRule& rule) override {
        if (!records_.CreateNew(rule.name, RuleToJson(rule))) {
            throw SetupError("Reguła zapory \"" + rule.name + "\" już istnieje.");
        }
    }
    void Remove(std::string_view name) override { records_.Remove(name); }
    std::vector<FirewallRule> List() override {
        std::vector<FirewallRule> rules;
        for (const auto& record : records_.All()) rules.push_back(RuleFromJson(record));
        return rules;
    }

private:
    RecordFolder records_;
};

}  // namespace

std::unique_ptr<FirewallRules> OpenFirewallRules(const fs::path& folder) {
    return std::make_unique<RecordFirewallRules>(folder);
}

fs::path SystemFirewallRuleFolder() { return GetKnownFolders().programData / "KorvaneSETUP" / "firewall"; }

}  // namespace korvane::platform
