#pragma once
// The worker host: `KorvaneSETUP.exe --setup-worker <driving script>` runs
// the installation engine for one driving script and exits 0 when the
// script completed, 1 otherwise.
#include <filesystem>

namespace korvane {

int RunWorkerHost(const std::filesystem::path& script);

}  // namespace korvane
