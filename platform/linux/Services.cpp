#include "platform/Services.h"

namespace korvane::platform {

Services SystemServices() {
    Services services;
    services.serviceManager = NewSystemServiceManager();
    return services;
}

}  // namespace korvane::platform
