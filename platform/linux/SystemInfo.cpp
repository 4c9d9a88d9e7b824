/*
 * Reports facts about the machine from uname, statvfs, stat and the sysfs power-supply entries,
 * and turns errno values into text. Machine names from uname are mapped to short architecture
 * names; names it does not know pass through unchanged.
 */
#include "platform/SystemInfo.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// One line of a sysfs attribute without its line end; empty when unreadable.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string RawMachine() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return name.machine;
}

}  // namespace

std::string MachineArchitecture() {
    const std::string machine = RawMachine();
    if (machine == "x86_64") return "x64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
    // A name such as "riscv64" is returned as it is.
    return machine;
}

bool Is64BitOperatingSystem() {
    const std::string machine = RawMachine();
    // When uname fails, the pointer size of this build decides.
    if (machine.empty()) return sizeof(void*) == 8;
    // x86_64, aarch64 and arm64 end in "64"; s390x and ppc64le do not and are listed separately.
    return machine.ends_with("64") || machine == "s390x" || machine == "ppc64le";
}

std::optional<std::uint64_t> FreeDiskBytes(const std::filesystem::path& path) {
    struct statvfs info{};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Blocks available to unprivileged users times the fragment size: 1000 blocks of 4096 bytes
    // gives 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool SameVolume(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first{}, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// On battery: a system battery is discharging and no mains or USB supply is
// online. Batteries of peripherals (scope "Device") do not count.
bool OnBattery(const std::filesystem::path& powerSupplyRoot) {
    std::error_code ec;
    fs::directory_iterator it(powerSupplyRoot, ec);
    if (ec) return false;
    bool discharging = false;
    bool externalOnline = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends the loop; supplies seen so far still count.
        if (ec) break;
        const fs::path supply = it->path();
        const std::string type = ReadAttribute(supply / "type");
        if (type == "Battery") {
            if (ReadAttribute(supply / "scope") == "Device") continue;
            if (ReadAttribute(supply / "status") == "Discharging") discharging = true;
        } else if (type == "Mains" || type == "USB") {
            if (ReadAttribute(supply / "online") == "1") externalOnline = true;
        }
    }
    return discharging && !externalOnline;
}

std::string SystemErrorText(int error) {
    char buffer[256] = {};
    // GNU strerror_r: returns a pointer to the text (maybe a static one).
    const char* text = strerror_r(error, buffer, sizeof buffer);
    // A null text becomes "error " with the number.
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error);
}

}  // namespace korvane::platform
