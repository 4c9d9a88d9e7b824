#pragma once
// One JSON record per name in a folder only its owner may enter: the
// machine's firewall rules and scheduled tasks. Names compare without
// regard to ASCII case, as Windows compares them.
#include "common/Json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

class RecordFolder {
public:
    // kind names the records in messages ("reguły zapory").
    RecordFolder(std::filesystem::path folder, std::string kind);

    std::optional<Json> Read(std::string_view name);
    // False when a record of that name exists.
    bool CreateNew(std::string_view name, const Json& record);
    // Throws SetupError when the record does not exist.
    void Replace(std::string_view name, const Json& record);
    void Remove(std::string_view name);
    std::vector<Json> All();

private:
    std::filesystem::path PathOf(std::string_view name) const;
    void Open();

    std::filesystem::path folder_;
    std::string kind_;
};

}  // namespace korvane::platform
