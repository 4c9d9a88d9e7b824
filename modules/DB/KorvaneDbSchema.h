#pragma once
// Confirmation from the live database that everything the school schema
// file declares really exists. A failure that a repeated full import can
// repair carries the data key "korvane_schema_incomplete" = true.
#include "common/Errors.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

struct KorvaneDbClient {
    std::filesystem::path exe;        // the engine's command-line client
    std::vector<std::string> arguments;  // option file and character set
};

SetupError SchemaIncomplete(const std::string& message);
bool IsSchemaIncomplete(const SetupError& error);

void ConfirmKorvaneOrganizationSchema(KorvaneEngine& engine, const KorvaneDbClient& client,
                                      const std::string& database, const std::string& ddl);
void ConfirmKorvaneSchoolSchema(KorvaneEngine& engine, const KorvaneDbClient& client, const std::string& database,
                                const std::string& ddl);

// One query in the database with "--batch" and "--skip-column-names"; the
// trimmed output.
std::string QueryDb(const KorvaneDbClient& client, const std::string& database, const std::string& sql,
                    std::chrono::milliseconds budget = std::chrono::milliseconds(15'000));

}  // namespace korvane
