// The HTTP worker run mode alone, for tests that need it as a process with
// real standard input and output.
#include "net/uSetupHttp.h"

#include <csignal>

int main() {
    // Whatever the parent left, the worker itself must keep a closed output
    // from killing it.
    std::signal(SIGPIPE, SIG_DFL);
    return korvane::RunHttpWorker();
}
