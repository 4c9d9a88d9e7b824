#pragma once
// Machine facts: architecture, disk space, power.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::platform {

std::string MachineArchitecture();  // "x64", "x86", "arm64" or the raw uname text
bool Is64BitOperatingSystem();
// Free bytes for the caller on the volume of path; nothing on failure.
std::optional<std::uint64_t> FreeDiskBytes(const std::filesystem::path& path);
// True when both existing paths lie on one file system (one drive).
bool SameVolume(const std::filesystem::path& a, const std::filesystem::path& b);
// True when the machine runs on battery (from /sys/class/power_supply).
bool OnBattery(const std::filesystem::path& powerSupplyRoot = "/sys/class/power_supply");
std::string SystemErrorText(int error);  // strerror text

}  // namespace korvane::platform
