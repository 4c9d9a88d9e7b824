// The HTTP worker run mode alone, without the window toolkit the full
// installer links: the transport tests start it as KORVANE_SETUP_HTTP_EXE.
#include "net/uSetupHttp.h"

int main() { return korvane::net::RunHttpWorker(); }
