/*
 * Creates a uniquely named update event as a Unix socket in the runtime folder, then starts the
 * installer with --update-program, this executable, its process id, the event name, school id and
 * view. eventName_ is declared before listener_, so it is already set when Listen uses it, and the
 * installer is started only after the socket listens. Each Signalled call polls once for the
 * installer's byte.
 */
#include "tools/programs/StandInUpdate.h"

#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Random.h"

#include <chrono>

namespace korvane::standin {
namespace {

// The braced GUID gives each request its own name, so two copies never share a socket.
std::string EventName() { return "Local\\KORVANE-Update-" + NewGuid().Braced(); }

platform::LocalListener Listen(const std::string& eventName) {
    const std::filesystem::path runtime = platform::GetKnownFolders().runtime;
    platform::CreateDirectoriesNoLinks(runtime, 0700);
    // The socket's file name is the event's name without "Local\".
    return platform::LocalListener::ListenPath(runtime / eventName.substr(6));
}

}  // namespace

UpdateRequest::UpdateRequest(const std::filesystem::path& installer, const std::string& schoolId,
                             const std::string& view)
    : eventName_(EventName()), listener_(Listen(eventName_)) {
    platform::ProcessStart start;
    start.program = installer;
    start.args = {"--update-program", platform::SelfExecutable().string(), std::to_string(platform::CurrentProcessId()),
                  eventName_, schoolId, view};
    // Started last, so the installer cannot signal before anything listens.
    installer_ = platform::Process::Start(start);
}

bool UpdateRequest::Signalled() {
    std::optional<platform::LocalConnection> connection = listener_.Accept(std::chrono::milliseconds(50));
    if (!connection) return false;
    const std::optional<char> byte = connection->Receive(std::chrono::milliseconds(2000));
    // Any byte other than 'U', or a timeout, returns false and drops the connection.
    return byte == 'U';
}

}  // namespace korvane::standin
