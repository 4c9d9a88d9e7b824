#pragma once
// Which folder may include which. Layers run downhill: a folder names only
// folders below it, and the table itself has no cycle. Tests, benchmarks and
// the reference tools' tests are not layers of the product.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvane::test {

using LayerTable = std::map<std::string, std::set<std::string>>;

inline const LayerTable& ProductLayers() {
    static const LayerTable table = {
        {"common", {}},
        {"platform", {"common"}},
        {"backend", {"platform", "common"}},
        {"net", {"platform", "common"}},
        {"modules", {"net", "platform", "common"}},
        {"worker", {"backend", "platform", "common"}},
        {"host", {"modules", "backend", "net", "platform", "common"}},
        {"onyx", {"worker", "backend", "modules", "net", "platform", "common"}},
        {"sal", {"worker", "backend", "modules", "net", "platform", "common"}},
        {"update", {"worker", "backend", "platform", "common"}},
        {"window", {"update", "sal", "onyx", "worker", "backend", "net", "platform", "common"}},
        {"shell", {"sal", "host", "worker", "backend", "modules", "net", "platform", "common"}},
        {"tools", {"platform", "common"}},
    };
    return table;
}

// Single files a folder may include from a folder the table does not open
// to it. The shell reaches the windows only through the window module's
// entry point: the module is loaded by the window run modes alone.
inline const std::map<std::string, std::set<std::string>>& NarrowPassages() {
    static const std::map<std::string, std::set<std::string>> passages = {
        {"shell", {"window/uKorvaneWindowModule.h"}},
    };
    return passages;
}

struct IncludeViolation {
    std::string file;      // relative to the source root
    int line = 0;
    std::string included;  // the include as written
};

// Every `#include "folder/..."` in `text` (a file of folder `from`) that the
// table does not allow.
std::vector<IncludeViolation> CheckIncludes(const LayerTable& table, const std::string& file,
                                            const std::string& from, const std::string& text);

// Lines of `text` that reach the operating system directly (its headers,
// the environment, signals, local time). Only platform/linux/ may.
std::vector<IncludeViolation> FindSystemReach(const std::string& file, const std::string& text);

// A cycle through the table's folders, empty when there is none.
std::vector<std::string> FindCycle(const LayerTable& table);

}  // namespace korvane::test
