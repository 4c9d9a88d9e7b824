/*
 * Writes package ZIPs with a runtime-files.json inventory, and reads whole files in binary mode,
 * throwing SetupError when a file cannot be opened.
 */
#include "tools/release/Package.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "tools/release/ZipWriter.h"

#include <fstream>
#include <sstream>

namespace korvane::release {

void WritePackage(const std::filesystem::path& zip, const std::vector<PackageFile>& files,
                  const std::string& version, int build) {
    Json names = Json::array();
    for (const auto& file : files) names.push_back(file.name);
    ZipWriter writer(zip);
    for (const auto& file : files) writer.Add(file.name, file.content, file.mode);
    // Added last and left out of names, so the inventory lists only the given files, with the
    // version and build beside them.
    writer.Add("runtime-files.json", WriteJson(Json{{"files", names}, {"version", version}, {"build", build}}));
    writer.Close();
}

std::string ReadWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SetupError("Nie odczytano pliku: " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace korvane::release
