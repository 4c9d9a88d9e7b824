#pragma once
// Firewall rules in place of Windows Defender Firewall: a record store that
// only its owner (root) may enter, one record per rule name with the fields
// the rules are checked by; the records let the engine prove which rules are
// its own and leave the rest. On the computer itself the records filter:
// they are applied as one nftables table of our own, "inet korvane",
// replaced as a whole whenever a rule changes and restored at boot.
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

// Only the records: they lie in folder (private to its owner; a link is refused).
std::unique_ptr<FirewallRules> OpenFirewallRules(const std::filesystem::path& folder);

// How the records become packet filtering.
struct FirewallFiltering {
    std::filesystem::path nft = "/usr/sbin/nft";
    // Where systemd finds the unit that restores the table at boot; empty:
    // nothing restores it (no systemd).
    std::filesystem::path bootUnitFolder;
    std::filesystem::path systemctl = "/usr/bin/systemctl";
};
// The records, applied after every change as the table "inet korvane".
std::unique_ptr<FirewallRules> OpenFilteringFirewallRules(const std::filesystem::path& folder,
                                                          const FirewallFiltering& filtering);

// The table for rules: loopback passes; traffic to a local port that some
// rule names passes only when a rule of that port and protocol allows its
// source ("LocalSubnet": the networks this computer is on, localSubnets),
// interface and local address, and is dropped otherwise; nothing else is
// filtered. Without rules: only the removal of the table. Replacing is
// atomic (one nft transaction). Throws SetupError on a field that is no
// port, address or interface name.
std::string FirewallNftablesText(const std::vector<FirewallRule>& rules,
                                 const std::vector<std::string>& localSubnets);
// ProgramData/KorvaneSETUP/firewall.
std::filesystem::path SystemFirewallRuleFolder();

}  // namespace korvane::platform
