#pragma once
// A real systemd as PID 1 of namespaces of its own (tests/support/
// systemd-namespace.sh), for tests of what runs as systemd units: units
// written, enabled, restarted and started again after a "reboot". Its /etc
// and /var are folders of the test, the host's /usr is read-only inside, and
// the instance is shut down and removed when the object ends, also after a
// failed assertion.
#include "tests/support/Facility.h"
#include "tests/support/Netns.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::test {

class SystemdNamespace {
public:
    struct Options {
        std::string netns;                          // a named network namespace to join; empty: a private one
        std::vector<std::filesystem::path> readOnly;  // host folders seen at the same path inside
        std::vector<std::filesystem::path> writable;
    };

    // Why this machine cannot run one; empty when it can.
    static std::string Unavailable() {
        if (::geteuid() != 0) return "a systemd namespace needs root";
        for (const char* program : {"/lib/systemd/systemd", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/setpriv"}) {
            if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
        }
        if (!std::filesystem::exists("/sys/fs/cgroup/unified/cgroup.procs") &&
            !std::filesystem::exists("/sys/fs/cgroup/cgroup.procs")) {
            return "no cgroup2 hierarchy";
        }
        return {};
    }

    SystemdNamespace(std::filesystem::path base, Options options)
        : base_(std::move(base)), options_(std::move(options)) {}
    ~SystemdNamespace() { Teardown(); }
    SystemdNamespace(const SystemdNamespace&) = delete;
    SystemdNamespace& operator=(const SystemdNamespace&) = delete;

    // The folder that is the instance's "/" (its /etc/systemd/system etc.).
    std::filesystem::path Root() const { return base_ / "root"; }

    CommandResult Setup() { return Script({"setup"}); }
    CommandResult Boot() {
        CommandResult booted = Script({"boot"});
        if (booted.exitCode == 0) booted_ = true;
        return booted;
    }
    CommandResult Reboot() { return Script({"reboot"}, std::chrono::seconds(120)); }
    CommandResult PowerOff() { return Script({"poweroff"}, std::chrono::seconds(120)); }
    // A command inside, with the namespaces of its PID 1.
    CommandResult Exec(const std::vector<std::string>& command,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), command.begin(), command.end());
        return Script(args, limit);
    }

    void Teardown() {
        if (!torn_) Script({"teardown"}, std::chrono::seconds(120));
        torn_ = true;
    }

private:
    CommandResult Script(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string ro, rw;
        for (const auto& path : options_.readOnly) ro += (ro.empty() ? "" : " ") + path.string();
        for (const auto& path : options_.writable) rw += (rw.empty() ? "" : " ") + path.string();
        std::vector<std::string> command{"env", "BASE=" + base_.string(), "NETNS=" + options_.netns, "BIND_RO=" + ro,
                                         "BIND_RW=" + rw, "sh",
                                         (SourceDir() / "tests/support/systemd-namespace.sh").string()};
        command.insert(command.end(), args.begin(), args.end());
        return RunCommand(command, limit);
    }

    std::filesystem::path base_;
    Options options_;
    bool booted_ = false;
    bool torn_ = false;
};

}  // namespace korvane::test
