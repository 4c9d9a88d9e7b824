/*
 * Stamps a copy of a program with a version resource. It reads the source's resource table and
 * builds a new RT_VERSION block, then has objcopy replace the .korvane.rsrc section of the copy at
 * the target with the new table.
 */
#include "tools/release/Stamp.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"

#include <chrono>

namespace korvane::release {

void StampProgram(const StampRequest& request) {
    const auto table = platform::ReadResourceTable(request.source);
    if (!table) throw SetupError("Program nie ma tabeli zasobów: " + request.source.string());
    std::map<std::string, std::string> strings = request.strings;
    // Without given strings the old block's strings from its "040904b0" table are kept. Either way
    // FileVersion and ProductVersion become the four-part version, e.g. 0.9.8.12.
    if (strings.empty()) {
        if (const auto old = table->Find("RT_VERSION", "1")) {
            if (const auto block = platform::ParseVersionBlock(*old); block && block->strings.contains("040904b0")) {
                strings = block->strings.at("040904b0");
            }
        }
    }
    const auto dotted = std::to_string(request.version[0]) + "." + std::to_string(request.version[1]) + "." +
                        std::to_string(request.version[2]) + "." + std::to_string(request.version[3]);
    strings["FileVersion"] = dotted;
    strings["ProductVersion"] = dotted;

    platform::ResourceTable stamped;
    for (const auto& entry : table->Entries()) {
        // All RT_VERSION entries are dropped, so the new table holds exactly one, named "1".
        if (entry.type == "RT_VERSION") continue;
        stamped.Add(entry.type, entry.name, entry.data);
    }
    stamped.Add("RT_VERSION", "1", platform::BuildVersionBlock(request.version, strings));

    // The table file sits beside the target under a random name and is removed once objcopy ends,
    // whatever its exit code.
    const auto tableFile = request.target.parent_path() / (".stamp-" + NewGuid().Hex32() + ".rsrc");
    const auto bytes = stamped.Serialize();
    platform::WriteFileAtomic(tableFile, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::filesystem::copy_file(request.source, request.target, std::filesystem::copy_options::overwrite_existing);

    platform::ProcessStart start;
    start.program = request.objcopy;
    start.args = {"--remove-section", ".korvane.rsrc", "--add-section", ".korvane.rsrc=" + tableFile.string(),
                  "--set-section-flags", ".korvane.rsrc=noload,readonly", request.target.string()};
    auto process = platform::Process::Start(start);
    // No exit code within 60 seconds counts as failure, like a non-zero exit.
    const auto code = process.Wait(std::chrono::seconds(60));
    std::filesystem::remove(tableFile);
    if (!code || *code != 0) throw SetupError("objcopy nie ostemplował programu: " + request.target.string());
}

}  // namespace korvane::release
