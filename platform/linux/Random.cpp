/*
 * Fills buffers from the kernel's getrandom, and makes new GUIDs from 16 such bytes.
 */
#include "platform/Random.h"

#include "common/Errors.h"
#include "platform/SystemInfo.h"

#include <sys/random.h>

#include <cerrno>

namespace korvane::platform {

void RandomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked for, so the loop continues until the span is
        // full; EINTR is retried.
        ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SetupError("Nie pobrano bezpiecznych liczb losowych: " + SystemErrorText(errno));
        }
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace korvane::platform

namespace korvane {

Guid NewGuid() {
    std::array<std::uint8_t, 16> random{};
    platform::RandomBytes(random);
    return GuidFromRandom(random);
}

}  // namespace korvane
