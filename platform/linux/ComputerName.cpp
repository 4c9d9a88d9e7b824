/*
 * Returns the host name up to its first dot, cut to 15 bytes and passed through AsciiUpper; an
 * empty string when gethostname fails.
 */
#include "platform/ComputerName.h"

#include "common/Utf.h"

#include <unistd.h>

namespace korvane::platform {

std::string ComputerName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    std::string name(buffer);
    name = name.substr(0, name.find('.'));
    if (name.size() > 15) name.resize(15);
    return AsciiUpper(name);
}

}  // namespace korvane::platform
