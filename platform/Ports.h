#pragma once
// Whether a TCP listener could start on a port.
namespace korvane::platform {

// Binds a listener on all IPv4 addresses as the database server does and
// closes it at once; false when the port is taken (or the bind is refused).
bool TcpPortAvailable(int port);

}  // namespace korvane::platform
