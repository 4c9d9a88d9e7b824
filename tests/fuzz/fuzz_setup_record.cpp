// Protected state records of the school server (the school context, the
// pending installation, the maintenance lease) as they are read back from
// the state folder. The machine key is a fixed one of this fixture, so the
// seeds hold real records.
//
// Input: one mode byte, then the rest. Mode 'R': the rest is the record file
// as it lies on disk (header, description, IV, ciphertext, tag). Any other
// mode: the rest is the plain text, protected here and then read.
//
// Oracle: a record either opens to a JSON object or is refused with the
// record's own sentence (SetupError, never another exception); plain text
// opens to exactly its JSON when that is an object; a record written from
// an object reads back equal and its file never shows a text of it.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "platform/Dpapi.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::Json;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_setup_record: %s\n", what);
        std::abort();
    }
}

const fs::path& Root() {
    static const fs::path root =
        fs::temp_directory_path() / ("korvane-fuzz-record-" + std::to_string(korvane::platform::CurrentProcessId()));
    return root;
}

void RemoveRoot() {
    std::error_code ec;
    fs::remove_all(Root(), ec);
}

// The sandbox root with the fixture's machine key: 32 bytes 0..31, the
// owner's alone, as the protection requires of a key.
void PrepareRoot() {
    RemoveRoot();
    const fs::path keys = Root() / "ProgramData" / "KorvaneSETUP" / "dpapi";
    korvane::platform::CreateDirectoriesNoLinks(keys, 0700);
    std::array<char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
    Require(korvane::platform::CreateFileExclusive(keys / "machine.key", std::string_view(key.data(), key.size()), 0600),
            "the fixture key was not written");
    korvane::platform::CreateDirectoriesNoLinks(Root() / "state", 0700);
    korvane::platform::SetEnvironmentValue("KORVANE_SYSTEM_ROOT", Root().string());
    std::atexit(RemoveRoot);
}

const fs::path& Record() {
    static const fs::path record = Root() / "state" / "school.dpapi";
    return record;
}

// The record, or nothing when it was refused the only allowed way.
std::optional<Json> Read() {
    try {
        std::optional<Json> value = korvane::ReadSetupRecord(Record());
        Require(value.has_value(), "an existing record read as absent");
        Require(value->is_object(), "a record that is no object");
        return value;
    } catch (const korvane::SetupError& error) {
        Require(std::string_view(error.what()) == "Nieprawidlowy zapis stanu instalacji: school.dpapi." ||
                    std::string_view(error.what()).starts_with("Nie odszyfrowano danych chronionych: "),
                "a refusal with another sentence");
        return std::nullopt;
    }
}

void Write(std::string_view bytes) { korvane::platform::WriteFileAtomic(Record(), bytes, ".new"); }

// Every text of the value, for the check that none shows in the file.
void Texts(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    if (value.is_structured()) {
        for (const auto& element : value) Texts(element, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'R') {
        Write(rest);
        (void)Read();
        return 0;
    }
    const korvane::Bytes blob = korvane::platform::DpapiProtect(korvane::SecretText::Copy(rest), {},
                                                                 korvane::platform::DpapiScope::LocalMachine);
    Write(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    const std::optional<Json> read = Read();
    const std::optional<Json> plain = korvane::TryParseJson(rest);
    if (!plain || !plain->is_object()) {
        Require(!read, "plain text that is no object opened as a record");
        return 0;
    }
    Require(read && *read == *plain, "a record opened to other JSON than it holds");

    korvane::ProtectSetupRecord(Record(), *plain);
    // Numbers beyond a double's range are written as null by design.
    if (korvane::TryParseJson(korvane::WriteJson(*plain)) == plain) {
        Require(Read() == plain, "a written record read back changed");
    }
    const std::optional<std::string> file = korvane::platform::ReadFileLimited(Record(), 8u << 20);
    Require(file.has_value(), "the written record is missing");
    std::vector<std::string> texts;
    Texts(*plain, texts);
    for (const std::string& text : texts) {
        Require(text.size() < 12 || file->find(text) == std::string::npos, "the record file shows a text of it");
    }
    return 0;
}
