#pragma once
// SAL update control: asking every running desktop copy of SAL to close
// before its package is replaced. Nothing is ever forced: a copy that does
// not serve its pipe, answers anything but "Y" or does not end in time
// makes the close fail, and the update waits for the next attempt.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sal {

inline constexpr std::string_view kSalUpdatePipePrefix = "KORVANE-SAL-update-";

// MaintenanceGateExists: the SAL maintenance gate is held right now.
bool SalMaintenanceGateExists();

// The pipe's abstract socket name for a process id.
std::string SalUpdatePipeName(int pid);

// PipeExchange: "P" (probe) or "C" (close), one byte back, "A". True only
// when the pipe is served by that very pid, every transfer completed within
// its 2000 ms and the answer was "Y".
bool PipeExchange(int pid, bool close);

// The processes the close looks at: every process whose executable has the
// file name of the SAL program, with the user it runs as.
struct TSalCopy {
    int pid = 0;
    unsigned user = 0;
};

struct TSalCloseSeams {
    std::function<std::vector<TSalCopy>(const std::filesystem::path& executable)> copies;
    std::function<bool(int pid, bool close)> exchange = PipeExchange;
    std::chrono::milliseconds exitWait = std::chrono::seconds(15);
    std::chrono::milliseconds retryPause = std::chrono::milliseconds(50);
};
// Matching copies from /proc.
std::vector<TSalCopy> FindSalCopies(const std::filesystem::path& executable);

// CloseSalDesktops: the probe phase asks every desktop copy (services, which
// run as root, are skipped) whether it can close; only when all agreed is
// each asked to close and waited for in turn. A copy that ends on its own
// during either phase counts as closed.
bool CloseSalDesktops(const std::filesystem::path& executable, const TSalCloseSeams& seams = {});

// The --sal-update-close run mode: 0 when every copy closed, 3 otherwise.
int RunSalUpdateClose(const std::filesystem::path& executable);

}  // namespace korvane::sal
