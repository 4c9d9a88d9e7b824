#pragma once
// Every service a test starts is stopped again from the service records,
// also when the test fails or the process ends early: fixtures sweep their
// record folder in TearDown, and every folder ever watched is swept once more
// when the test program ends (global environment and atexit).
#include "platform/ServiceManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

namespace korvane::test {

class ServiceSweep {
public:
    static void Watch(const std::filesystem::path& folder) {
        Install();
        std::lock_guard lock(Mutex());
        Folders().insert(folder);
    }

    // Stops every service recorded in folder; never throws.
    static void Sweep(const std::filesystem::path& folder) {
        try {
            auto manager = platform::NewLinuxServiceManager(folder);
            for (const auto& name : manager->List()) {
                try {
                    manager->Stop(name, std::chrono::milliseconds(3000));
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
        }
    }

    static void SweepAll() {
        std::set<std::filesystem::path> folders;
        {
            std::lock_guard lock(Mutex());
            folders = Folders();
        }
        for (const auto& folder : folders) Sweep(folder);
    }

private:
    class Environment final : public ::testing::Environment {
    public:
        void TearDown() override { SweepAll(); }
    };

    static void Install() {
        static const bool installed = [] {
            ::testing::AddGlobalTestEnvironment(new Environment);
            std::atexit([] { SweepAll(); });
            return true;
        }();
        (void)installed;
    }

    static std::mutex& Mutex() {
        static std::mutex* mutex = new std::mutex;  // never destroyed: used at exit
        return *mutex;
    }
    static std::set<std::filesystem::path>& Folders() {
        static auto* folders = new std::set<std::filesystem::path>;
        return *folders;
    }
};

}  // namespace korvane::test
