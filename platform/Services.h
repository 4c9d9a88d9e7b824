#pragma once
// The operating system's services that engine operations drive, each a
// small interface declared in its own header here, with its Linux
// implementation under platform/linux/. SystemServices() fills every member
// with the real one; a test fills only what its operation uses, with a
// recording stand-in where the real one cannot run on the test machine.
//
// Adding a service: declare the interface (platform/<Name>.h), add its
// member below, create the Linux implementation in SystemServices().
#include "common/Errors.h"
#include "platform/CertificateStore.h"
#include "platform/FirewallRules.h"
#include "platform/ProcessFinder.h"
#include "platform/ScheduledTasks.h"
#include "platform/ServiceManager.h"

#include <memory>
#include <string_view>

namespace korvane::platform {

struct Services {
    std::unique_ptr<ServiceManager> serviceManager;
    std::unique_ptr<ProcessFinder> processes;
    std::unique_ptr<CertificateStore> certificates;  // the local machine store
    std::unique_ptr<FirewallRules> firewall;
    std::unique_ptr<ScheduledTasks> tasks;
    // Further members are added with the engine modules that use them
    // (shortcuts, file-integrity check, database tools).
};

// The services of this system.
Services SystemServices();

// The service a member holds; a member left empty fails with a plain
// sentence instead of crashing.
template <class Service>
Service& RequireService(const std::unique_ptr<Service>& member, std::string_view name) {
    if (!member) {
        throw SetupError("Usluga systemu " + std::string(name) +
                         " nie jest dostepna w tej kompilacji instalatora. Nie wprowadzono zadnych zmian.");
    }
    return *member;
}

}  // namespace korvane::platform
