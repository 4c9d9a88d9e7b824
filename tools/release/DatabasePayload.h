#pragma once
// The database payload of the KorvaneSRV package. The Windows engine tools
// are replaced by thin launchers of Debian's MariaDB 10.11 under their
// published names; with them come a small school schema, the Warsaw time
// zone and the payload manifest with the hash of every file.
#include "tools/release/Package.h"

#include <vector>

namespace korvane::release {

// Files below "database-payload/" (payload folder and manifest), ready to go
// into the server package.
// schema 2 is the next school schema: one table and one column more.
std::vector<PackageFile> DatabasePayloadFiles(int schema = 1);

}  // namespace korvane::release
