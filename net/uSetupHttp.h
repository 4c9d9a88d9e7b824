#pragma once
// The HTTP worker run mode (`KorvaneSETUP.exe --http-worker`): relays exactly
// one HTTP request of the installation engine under the fixed destination
// policy, size limits and certificate pins. The request line comes on
// standard input; the header line (or an error line) and the raw body go to
// standard output.
#include "net/uSetupHttpTransfer.h"

namespace korvane::net {

class HttpWorkerIo;

// On standard input and output (descriptors 0 and 1). Returns the process
// exit code: 0 when the header line and the whole body were written, else 1.
int RunHttpWorker();

// The same run on other streams.
int RunHttpWorkerOn(HttpWorkerIo& io, const HttpTimeouts& timeouts = {});

}  // namespace korvane::net

namespace korvane {
// The entry of the run-mode table.
using net::RunHttpWorker;
}  // namespace korvane
