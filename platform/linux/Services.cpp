#include "platform/Services.h"

#include "platform/CertificateStore.h"
#include "platform/ProcessFinder.h"

namespace korvane::platform {

Services SystemServices() {
    Services services;
    services.serviceManager = NewSystemServiceManager();
    services.processes = NewSystemProcessFinder();
    services.certificates = OpenCertificateStore(MachineCertificateStoreFolder());
    services.firewall = OpenFirewallRules(SystemFirewallRuleFolder());
    services.tasks = OpenScheduledTasks(SystemScheduledTaskFolder());
    return services;
}

}  // namespace korvane::platform
