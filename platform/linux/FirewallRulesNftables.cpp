// The rule records as an nftables table of our own.
#include "platform/FirewallRules.h"

#include "common/Errors.h"
#include "common/Regex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace korvane::platform {
namespace {

// Both the delete line and the table body use this name, so every run replaces this one table and
// leaves all others alone.
constexpr const char* kTable = "inet korvane";

// "a.b.c.d" or "a.b.c.d/len" in canonical form; nothing else reaches the table text.
bool Ipv4OrNetwork(const std::string& text) {
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    char canonical[INET_ADDRSTRLEN];
    // The address is round-tripped through inet_ntop, so the text must equal its canonical form
    // and any other spelling is refused.
    if (!inet_ntop(AF_INET, &parsed, canonical, sizeof canonical) || address != canonical) return false;
    if (slash == std::string::npos) return true;
    static const Regex length("^(?:[0-9]|[12][0-9]|3[0-2])\\z");
    return length.Matches(text.substr(slash + 1));
}

// Returns the value unchanged when valid, so callers can check and insert in one expression.
// Otherwise it throws, naming the rule and the value.
std::string Checked(const FirewallRule& rule, const std::string& value, bool valid) {
    if (!valid) throw SetupError("Reguła zapory \"" + rule.name + "\" ma nieprawidłową wartość \"" + value + "\".");
    return value;
}

std::string Protocol(const FirewallRule& rule) {
    if (rule.protocol == "TCP") return "tcp";
    if (rule.protocol == "UDP") return "udp";
    return Checked(rule, rule.protocol, false);
}

std::string Ports(const FirewallRule& rule) {
    std::string ports;
    for (int port : rule.localPorts) {
        // Ports outside 1..65535 throw. Rule ports 80 and 443 give "{ 80, 443 }".
        Checked(rule, std::to_string(port), port >= 1 && port <= 65535);
        ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    }
    return "{ " + ports + " }";
}

}  // namespace

std::string FirewallNftablesText(const std::vector<FirewallRule>& rules, const std::vector<std::string>& localSubnets) {
    // Interface names are 1 to 15 of these characters, the kernel's length limit for an interface
    // name.
    static const Regex interfaceName("^[A-Za-z0-9_.-]{1,15}\\z");
    // Declaring the table first makes the deletion valid also when it is absent.
    std::string text = std::string("table ") + kTable + "\ndelete table " + kTable + "\n";
    std::string accepts;
    std::map<std::string, std::set<int>> guarded;  // protocol -> ports
    for (const auto& rule : rules) {
        // Only inbound Allow rules with ports shape the table; every other rule is skipped here.
        if (rule.direction != "Inbound" || rule.action != "Allow" || rule.localPorts.empty()) continue;
        const std::string protocol = Protocol(rule);
        const std::string ports = Ports(rule);
        // Every port of a kept rule is also collected for the final drop lines, so traffic to it
        // that no accept line matched is dropped.
        for (int port : rule.localPorts) guarded[protocol].insert(port);
        std::string match;
        if (!rule.interfaceAlias.empty()) {
            match += "iifname \"" + Checked(rule, rule.interfaceAlias, interfaceName.Matches(rule.interfaceAlias)) + "\" ";
        }
        if (!rule.localAddress.empty()) match += "ip daddr " + Checked(rule, rule.localAddress, Ipv4OrNetwork(rule.localAddress)) + " ";
        std::set<std::string> sources;
        // No remote addresses, or an "Any" entry, means no source limit. A LocalSubnet entry with
        // no subnets adds no source, so such a rule yields only its label line and its ports are
        // dropped for every source.
        bool anySource = rule.remoteAddresses.empty();
        for (const auto& remote : rule.remoteAddresses) {
            if (remote == "Any") {
                anySource = true;
            } else if (remote == "LocalSubnet") {
                for (const auto& subnet : localSubnets) sources.insert(Checked(rule, subnet, Ipv4OrNetwork(subnet)));
            } else {
                sources.insert(Checked(rule, remote, Ipv4OrNetwork(remote)));
            }
        }
        std::string label = rule.name;  // a comment line only: nothing but plain characters
        // A name like "web server" becomes "web_server", so the name cannot end the comment line
        // and add text to the table.
        for (char& c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
        }
        accepts += "    # " + label + "\n";
        if (anySource) {
            accepts += "    " + match + protocol + " dport " + ports + " accept\n";
        } else if (!sources.empty()) {
            std::string set;
            for (const auto& source : sources) set += (set.empty() ? "" : ", ") + source;
            accepts += "    " + match + "ip saddr { " + set + " } " + protocol + " dport " + ports + " accept\n";
        }
    }
    // With no guarded ports, the text only deletes the table, leaving no filtering in place.
    if (guarded.empty()) return text;
    text += std::string("table ") + kTable + " {\n  chain input {\n    type filter hook input priority filter; policy accept;\n"
            "    iif \"lo\" accept\n" + accepts;
    for (const auto& [protocol, ports] : guarded) {
        std::string list;
        for (int port : ports) list += (list.empty() ? "" : ", ") + std::to_string(port);
        text += "    " + protocol + " dport { " + list + " } drop\n";
    }
    return text + "  }\n}\n";
}

}  // namespace korvane::platform
