// A program folder's receipt as the package engine reads it before it
// replaces the program's files: the receipt lies in a folder anyone with
// write access to it may have edited, and its file list says what the
// update deletes.
//
// Oracle: the receipt reads as the object it holds, or as null (not owned)
// for anything else, a duplicated member included; when it is owned, the
// replacement either refuses before anything changes, or puts the new
// files in place, deletes only files the old list names inside the folder,
// writes the new receipt and leaves no transaction; nothing outside the
// folder ever changes.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Json.h"
#include "modules/KorvaneEngine.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tests/fuzz/PackageScratch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::Json;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_package_receipt: %s\n", what);
        std::abort();
    }
}

class NoTransport : public korvane::KorvaneTransport {
public:
    korvane::HttpResponse Send(const korvane::HttpRequest&, std::chrono::milliseconds) override {
        throw korvane::SetupError("Replacing files needs no network.");
    }
};

class NobodyUsesFiles : public korvane::platform::ProcessFinder {
public:
    std::vector<korvane::platform::FileInUse> FilesInUse(const std::vector<fs::path>&) override { return {}; }
    std::vector<korvane::platform::ProcessOwner> ProcessesRunning(const fs::path&) override { return {}; }
};

const korvane::fuzz::PackageScratch& Scratch() {
    static const korvane::fuzz::PackageScratch scratch("receipt");
    return scratch;
}
using korvane::fuzz::PackageScratch;

// The program as installed, a user's data file beside it, the staged
// update, and files next to the program folder.
void Fixture(std::string_view receipt) {
    Scratch().Clear();
    PackageScratch::Put(Scratch().Program() / "KorvaneTCR.exe", "old exe");
    PackageScratch::Put(Scratch().Program() / "lib" / "old.dll", "old dll");
    PackageScratch::Put(Scratch().Program() / "data" / "uczniowie.db", "the school's data");
    PackageScratch::Put(korvane::packages::StagingFolder(Scratch().Program()) / "KorvaneTCR.exe", "new exe");
    PackageScratch::Put(korvane::packages::StagingFolder(Scratch().Program()) / "lib" / "a.dll", "new dll");
    PackageScratch::Put(Scratch().Root() / "KORVANE" / "KorvaneADM" / "KorvaneADM.exe", "another program");
    PackageScratch::Put(Scratch().Root() / "outside.txt", "not the program's");
    PackageScratch::Put(Scratch().Program() / std::string(korvane::kKorvaneReceiptName), receipt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)Scratch().Root();  // built before the handler is registered, so still there when it runs
    std::atexit([] { Scratch().Clear(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Fixture(text);

    const std::optional<Json> read = korvane::packages::ReadPackageReceipt(Scratch().Program());
    Require(read.has_value(), "an existing receipt read as absent");
    const std::optional<Json> unique = korvane::TryParseJsonUnique(text);
    Require(*read == (unique && unique->is_object() ? *unique : Json()), "the receipt read as other JSON");
    if (!korvane::packages::IsOwnedReceipt(*read, "KorvaneTCR")) return 0;

    const std::map<std::string, std::string> before = Scratch().Snapshot();
    NoTransport transport;
    korvane::platform::Services services;
    services.processes = std::make_unique<NobodyUsesFiles>();
    korvane::KorvaneEngine engine(korvane::platform::SystemClock(), transport, korvane::platform::KnownFolders{}, {},
                                  std::move(services));
    const Json receipt = {{"owner", "KorvaneSETUP"}, {"component", "KorvaneTCR"}, {"version", "0.9.9"},
                          {"files", Json::array({"KorvaneTCR.exe", "lib/a.dll"})}};
    bool replaced = true;
    try {
        korvane::packages::SetPackageStagedFiles(engine, Scratch().Program(), {"KorvaneTCR.exe", "lib/a.dll"}, read, receipt);
    } catch (const korvane::SetupError&) {
        replaced = false;
        korvane::packages::RestorePackageTransaction(Scratch().Program());
    }
    std::map<std::string, std::string> after = Scratch().Snapshot();
    const std::string prefix = "KORVANE/KorvaneTCR/";
    for (const auto& [path, content] : before) {
        if (path.starts_with(prefix + ".korvane-transaction/")) continue;  // the staging goes either way
        const bool inside = path.starts_with(prefix);
        if (!inside || !replaced) {
            Require(after.contains(path) && after[path] == content,
                    inside ? "a refused replacement changed the folder" : "a file outside the program folder changed");
        }
    }
    if (!replaced) return 0;

    Require(after[prefix + "KorvaneTCR.exe"] == "new exe" && after[prefix + "lib/a.dll"] == "new dll",
            "the new files are not in place");
    Require(after[prefix + std::string(korvane::kKorvaneReceiptName)] == korvane::WriteJson(receipt),
            "the new receipt is not written");
    Require(!fs::exists(korvane::packages::TransactionFolder(Scratch().Program())), "a transaction left behind");
    const std::vector<std::string> listed = korvane::packages::ReceiptFiles(*read).value_or(std::vector<std::string>{});
    for (const std::string& gone : {std::string("lib/old.dll"), std::string("data/uczniowie.db")}) {
        if (after.contains(prefix + gone)) continue;
        bool named = false;
        for (const std::string& path : listed) {
            try {
                named = named || korvane::ResolvePackagePath(Scratch().Program(), path) == Scratch().Program() / gone;
            } catch (const korvane::SetupError&) {
            }
        }
        Require(named, "a file deleted that the old list does not name");
    }
    return 0;
}
