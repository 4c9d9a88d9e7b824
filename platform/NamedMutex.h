#pragma once
// Named mutexes on lock files: "Global\..." names in the machine's lock
// folder (one for every user and every environment; root's, so only root
// makes, removes or replaces a lock file there, and anyone may lock one),
// other names such as "Local\..." in the runtime folder of the user. A
// user can still hold a global lock once root made it: the holder is named.
// A handle holds a shared lock on "<name>.open" while it lives (so "can it be
// opened" is answerable) and an exclusive lock on "<name>.lock" while owned.
#include <chrono>
#include <optional>
#include <string_view>

namespace korvane::platform {

// The process that owns a mutex.
struct MutexHolder {
    int pid = 0;
    unsigned uid = 0;
};

class NamedMutex {
public:
    // Taken without waiting; nothing when another process or handle owns it.
    // Both take functions throw SetupError when the lock files cannot be
    // opened (for example a runtime folder that is a link or someone else's).
    static std::optional<NamedMutex> TryTake(std::string_view name);
    // Waits up to timeout (negative: without limit).
    static std::optional<NamedMutex> Take(std::string_view name, std::chrono::milliseconds timeout);
    // True when some process has the mutex open, or opening it is refused
    // with access denied.
    static bool CanOpen(std::string_view name);
    // The process that owns the mutex now, when the system can say.
    static std::optional<MutexHolder> Holder(std::string_view name);

    NamedMutex(NamedMutex&&) noexcept;
    NamedMutex& operator=(NamedMutex&&) noexcept;
    ~NamedMutex();

private:
    NamedMutex(int openFd, int lockFd) : openFd_(openFd), lockFd_(lockFd) {}
    int openFd_ = -1;
    int lockFd_ = -1;
};

}  // namespace korvane::platform
