#pragma once
// The engine's side of the comparisons: the same calls the installation
// engine makes, over the native transport (one "KorvaneSETUP.exe
// --http-worker" process per request, named by KORVANE_SETUP_HTTP_EXE).
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Downloads of a small file through one native transport, each kept in
// memory as a manifest would be. worker: the executable that carries the
// requests, empty for KORVANE_SETUP_HTTP_EXE.
class EngineGets {
public:
    explicit EngineGets(std::string file, const std::filesystem::path& worker = {});
    ~EngineGets();
    EngineGets(const EngineGets&) = delete;
    EngineGets& operator=(const EngineGets&) = delete;

    // One download; returns the bytes received.
    std::uint64_t Once();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvane::bench
