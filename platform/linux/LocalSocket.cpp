/*
 * Connects to and listens on Unix stream sockets named either by a file path or by an abstract
 * name, and passes single bytes over them with timeouts. Address builds the kernel's address and
 * NewSocket a close-on-exec descriptor; Connect and Listen join the two for LocalConnection and
 * LocalListener. Send, Receive and Accept each wait in Ready first. Send and Receive then make one
 * non-blocking call. A connection records the peer's pid and uid when the kernel reports them, and
 * a path listener removes its socket file when it is destroyed.
 */
#include "platform/LocalSocket.h"

#include "common/Errors.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// length is the exact byte count given to bind or connect; for an abstract name it covers no
// terminator.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address of a socket file, or of an abstract name (a leading NUL).
std::optional<SocketAddress> Address(std::string_view name, bool abstract) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    // Example: the path "/run/k" needs 6 + 0 + 1 bytes of sun_path and gives length offsetof + 7.
    // The abstract "k" lands at sun_path[1] after the zeroed leading byte and gives offsetof + 2.
    const std::size_t offset = abstract ? 1 : 0;
    const std::size_t terminator = abstract ? 0 : 1;
    // An embedded NUL would cut a path short or silently change an abstract name, so it is refused
    // like an empty or oversized one.
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.size() + offset + terminator > sizeof result.address.sun_path) {
        return std::nullopt;
    }
    // A path's terminating NUL comes from the zero-initialised address, not from this copy.
    std::memcpy(result.address.sun_path + offset, name.data(), name.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + terminator);
    return result;
}

UniqueFd NewSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) throw SetupError("Nie utworzono gniazda lokalnego: " + std::string(std::strerror(errno)));
    return fd;
}

// True only when revents holds a requested event, so POLLHUP or POLLERR alone count as not ready.
// After each EINTR the remaining time is recomputed, so interruptions never stretch the total
// wait.
bool Ready(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd item{fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already passed becomes a zero timeout, which polls once and does not block.
        const int rc = ::poll(&item, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc > 0) return (item.revents & events) != 0;
        if (rc == 0 || errno != EINTR) return false;
    }
}

// A bad name or a refused connect gives nothing. Only failing to create the socket throws.
std::optional<UniqueFd> Connect(std::string_view name, bool abstract) {
    const auto address = Address(name, abstract);
    if (!address) return std::nullopt;
    UniqueFd fd = NewSocket();
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return std::nullopt;
    }
    return fd;
}

UniqueFd Listen(std::string_view name, bool abstract) {
    const auto address = Address(name, abstract);
    if (!address) throw SetupError("Nieprawidłowa nazwa gniazda lokalnego: " + std::string(name));
    UniqueFd fd = NewSocket();
    // The socket file is born private: nobody else may connect in between.
    const mode_t previous = abstract ? 0 : ::umask(0177);
    const int rc = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address->address), address->length);
    // errno is saved before the umask is restored, so the reported error is bind's own.
    const int error = errno;
    // The umask is process-wide, so it is put back at once, whether or not bind succeeded.
    if (!abstract) ::umask(previous);
    if (rc != 0) {
        throw SetupError("Nie utworzono gniazda lokalnego " + std::string(name) + ": " + std::strerror(error));
    }
    if (::listen(fd.Get(), 8) != 0) {
        throw SetupError("Nie utworzono gniazda lokalnego " + std::string(name) + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

// If SO_PEERCRED fails, pid_ and uid_ keep the values they were initialised with.
LocalConnection::LocalConnection(UniqueFd fd) : fd_(std::move(fd)) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        pid_ = credentials.pid;
        uid_ = credentials.uid;
    }
}

std::optional<LocalConnection> LocalConnection::ConnectPath(const fs::path& path) {
    auto fd = Connect(path.string(), false);
    if (!fd) return std::nullopt;
    return LocalConnection(std::move(*fd));
}

std::optional<LocalConnection> LocalConnection::ConnectAbstract(std::string_view name) {
    auto fd = Connect(name, true);
    if (!fd) return std::nullopt;
    return LocalConnection(std::move(*fd));
}

bool LocalConnection::Send(char byte, std::chrono::milliseconds timeout) {
    if (!Ready(fd_.Get(), POLLOUT, timeout)) return false;
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into a failed send (false) instead of a SIGPIPE.
        const ssize_t written = ::send(fd_.Get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written == 1) return true;
        if (written < 0 && errno == EINTR) continue;
        return false;
    }
}

std::optional<char> LocalConnection::Receive(std::chrono::milliseconds timeout) {
    if (!Ready(fd_.Get(), POLLIN, timeout)) return std::nullopt;
    char byte = 0;
    for (;;) {
        // Zero bytes means the peer closed, and that gives nothing, just as an error does.
        const ssize_t got = ::recv(fd_.Get(), &byte, 1, MSG_DONTWAIT);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

LocalListener LocalListener::ListenPath(const fs::path& path) {
    UniqueFd fd = Listen(path.string(), false);
    return LocalListener(std::move(fd), path);
}

// An abstract name has no file, so the empty path makes the destructor unlink nothing.
LocalListener LocalListener::ListenAbstract(std::string_view name) { return LocalListener(Listen(name, true), {}); }

LocalListener::~LocalListener() {
    // A listener whose descriptor is no longer valid leaves the name alone.
    if (!fd_.Valid() || file_.empty()) return;
    // The name is removed only while it still is a socket: never a file
    // that took its place.
    struct stat named {};
    if (::lstat(file_.c_str(), &named) == 0 && S_ISSOCK(named.st_mode)) {
        ::unlink(file_.c_str());
    }
}

std::optional<LocalConnection> LocalListener::Accept(std::chrono::milliseconds timeout) {
    if (!Ready(fd_.Get(), POLLIN, timeout)) return std::nullopt;
    // The peer's address is not asked for; its identity comes from SO_PEERCRED in the
    // LocalConnection constructor.
    UniqueFd connection(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.Valid()) return std::nullopt;
    return LocalConnection(std::move(connection));
}

}  // namespace korvane::platform
