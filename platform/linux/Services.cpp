/*
 * Builds this computer's platform services: the service manager, the process finder, the machine
 * certificate store, firewall rules and scheduled tasks.
 */
#include "platform/Services.h"

#include "platform/CertificateStore.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessFinder.h"

namespace korvane::platform {

Services SystemServices() {
    Services services;
    services.serviceManager = NewSystemServiceManager();
    services.processes = NewSystemProcessFinder();
    services.certificates = OpenCertificateStore(MachineCertificateStoreFolder());
    // A test root never reaches the computer's own packet filter.
    if (GetKnownFolders().systemRoot.empty()) {
        FirewallFiltering filtering;
        // Without a test root the filtering firewall is used; only on a systemd computer does it
        // get /etc/systemd/system as its boot unit folder.
        if (SystemdRunsThisComputer()) filtering.bootUnitFolder = "/etc/systemd/system";
        services.firewall = OpenFilteringFirewallRules(SystemFirewallRuleFolder(), filtering);
    } else {
        // Under a test root, plain rule storage with no filtering.
        services.firewall = OpenFirewallRules(SystemFirewallRuleFolder());
    }
    services.tasks = OpenScheduledTasks(SystemScheduledTaskFolder());
    return services;
}

}  // namespace korvane::platform
