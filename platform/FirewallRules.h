#pragma once
// Firewall rules in place of Windows Defender Firewall: a record store that
// only its owner (root) may enter, one record per rule name with the fields
// the rules are checked by. Nothing filters traffic on Linux through it; the
// records let the engine prove which rules are its own and leave the rest.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

struct FirewallRule {
    std::string name;         // unique, as Windows keys rules
    std::string displayName;
    std::string program;      // the full path of the program the rule allows
    std::string protocol;     // "TCP" or "UDP"
    std::vector<int> localPorts;
    std::vector<std::string> remoteAddresses;  // "LocalSubnet", dotted addresses
    std::string profiles = "Any";
    std::string direction = "Inbound";
    std::string action = "Allow";
    std::string interfaceAlias;  // empty: every interface
    std::string localAddress;    // empty: any
};

class FirewallRules {
public:
    virtual ~FirewallRules() = default;
    // Nothing when no rule of that name exists.
    virtual std::optional<FirewallRule> Find(std::string_view name) = 0;
    // A rule of the same name is refused.
    virtual void Create(const FirewallRule& rule) = 0;
    // A missing rule is fine.
    virtual void Remove(std::string_view name) = 0;
    virtual std::vector<FirewallRule> List() = 0;
};

// The records lie in folder (private to its owner; a link is refused).
std::unique_ptr<FirewallRules> OpenFirewallRules(const std::filesystem::path& folder);
// ProgramData/KorvaneSETUP/firewall.
std::filesystem::path SystemFirewallRuleFolder();

}  // namespace korvane::platform
