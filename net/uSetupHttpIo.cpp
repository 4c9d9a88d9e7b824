/*
 * Pushes a whole buffer through HttpWorkerIo's partial Write, throwing the closed-output error
 * when a write moves nothing or reports more than it was given.
 */
#include "net/uSetupHttpIo.h"

#include "common/Errors.h"
#include "net/uSetupHttpErrors.h"

namespace korvane::net {

void WriteAll(HttpWorkerIo& io, std::string_view data) {
    while (!data.empty()) {
        std::size_t written = io.Write(data);
        if (written == 0 || written > data.size()) throw SetupError(std::string(kClosedOutput));
        data.remove_prefix(written);
    }
}

}  // namespace korvane::net
