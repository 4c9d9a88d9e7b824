#include "platform/Services.h"

namespace korvane::platform {

Services SystemServices() {
    Services services;
    return services;
}

}  // namespace korvane::platform
