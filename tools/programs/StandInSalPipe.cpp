/*
 * Answers close requests on an abstract local socket named after the process id. The constructor
 * opens the listener once, and each ServeCloseRequest call takes at most one connection: it reads
 * a 'P' or 'C' byte, answers 'Y' or 'N' from the alarm state, then waits for the installer's
 * acknowledgement. Only an agreed 'C' acknowledged with 'A' tells the caller to end.
 */
#include "tools/programs/StandInSalPipe.h"

#include "platform/Process.h"

#include <chrono>
#include <string>

namespace korvane::standin {
namespace {

using namespace std::chrono_literals;

platform::LocalListener Listen() {
    // The process id makes the address unique to each running copy, e.g. pid 4321 listens on
    // "KORVANE-SAL-update-4321".
    return platform::LocalListener::ListenAbstract("KORVANE-SAL-update-" + std::to_string(platform::CurrentProcessId()));
}

}  // namespace

SalUpdatePipe::SalUpdatePipe(bool alarm, std::filesystem::path alarmFile)
    : alarm_(alarm), alarmFile_(std::move(alarmFile)), listener_(Listen()) {}

bool SalUpdatePipe::Alarm() const {
    std::error_code ec;
    // The file is checked on every request, so creating or deleting it changes the answer without
    // a restart.
    return alarm_ || (!alarmFile_.empty() && std::filesystem::exists(alarmFile_, ec));
}

bool SalUpdatePipe::ServeCloseRequest() {
    std::optional<platform::LocalConnection> pipe = listener_.Accept(50ms);
    if (!pipe) return false;
    const std::optional<char> request = pipe->Receive(2000ms);
    // A timeout gives an empty optional, which fails both tests, so nothing is sent back.
    if (request != 'P' && request != 'C') return false;
    const bool agree = !Alarm();
    if (!pipe->Send(agree ? 'Y' : 'N', 2000ms)) return false;
    const std::optional<char> ack = pipe->Receive(2000ms);
    return request == 'C' && agree && ack == 'A';
}

}  // namespace korvane::standin
