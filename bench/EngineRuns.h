#pragma once
// The engine's side of the comparisons: the same calls the installation
// engine makes, over the native transport (one "KorvaneSETUP.exe
// --http-worker" process per request, named by KORVANE_SETUP_HTTP_EXE).
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvane::bench {

// A package in the download area: its path below the origin and what the
// verification checks.
struct PackageRef {
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
};

// The package's URL below the default download origin.
std::string PackageUrl(const std::string& file);

// The verified save into the immutable cache (download to a temporary file,
// size and SHA-256 check, rename); returns the cached file. received: set
// to the body bytes that arrived (a download continued from kept bytes
// fetches only the rest).
std::filesystem::path SaveThroughEngine(const PackageRef& package, const std::filesystem::path& cache,
                                        std::uint64_t* received = nullptr);

// count downloads of a small file, one after another, each kept in memory
// as a manifest would be; returns the bytes received in all. worker: the
// executable that carries the requests, empty for KORVANE_SETUP_HTTP_EXE.
std::uint64_t GetThroughEngine(const std::string& file, int count, const std::filesystem::path& worker = {});

}  // namespace korvane::bench
