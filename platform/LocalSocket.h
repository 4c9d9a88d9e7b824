#pragma once
// Local sockets (named pipes and named events of the original platform): a
// socket file in a runtime folder or an abstract name, one-byte messages with
// a bound on every wait, and the serving process's id as the kernel saw it
// (SO_PEERCRED), so nobody can answer in another process's name.
#include "platform/Fd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

class LocalConnection {
public:
    // Nothing when nobody serves the socket (absent, refused, not a socket).
    static std::optional<LocalConnection> ConnectPath(const std::filesystem::path& path);
    static std::optional<LocalConnection> ConnectAbstract(std::string_view name);

    // The process on the other end and its user, as of the connection.
    int PeerPid() const { return pid_; }
    unsigned PeerUid() const { return uid_; }
    // False when the byte could not be sent within timeout.
    bool Send(char byte, std::chrono::milliseconds timeout);
    // Nothing on time-out, at the other end's close, or on a failure.
    std::optional<char> Receive(std::chrono::milliseconds timeout);

private:
    friend class LocalListener;
    LocalConnection(UniqueFd fd);
    UniqueFd fd_;
    int pid_ = 0;
    unsigned uid_ = 0;
};

class LocalListener {
public:
    // A socket file made afresh (mode 0600); an existing entry of that name
    // is refused, never replaced. Removed again when the listener ends.
    static LocalListener ListenPath(const std::filesystem::path& path);
    // A name in the abstract namespace (no file; gone with the process).
    static LocalListener ListenAbstract(std::string_view name);

    LocalListener(LocalListener&&) noexcept = default;
    LocalListener& operator=(LocalListener&&) noexcept = default;
    ~LocalListener();

    // The next connection, nothing when none came within timeout.
    std::optional<LocalConnection> Accept(std::chrono::milliseconds timeout);

private:
    LocalListener(UniqueFd fd, std::filesystem::path file) : fd_(std::move(fd)), file_(std::move(file)) {}
    UniqueFd fd_;
    std::filesystem::path file_;
};

}  // namespace korvane::platform
