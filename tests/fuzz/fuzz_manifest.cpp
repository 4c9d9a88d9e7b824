// Validates arbitrary JSON as a release manifest for both channels. Only
// SetupError may come out of a refusal; an accepted manifest must hold
// nothing that the downloads could not use safely, validate again to
// itself, and give program sets made of its own package ids.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneProgramSets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Prints the failed check's name and aborts, so the fuzzer keeps the input.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_manifest: %s\n", what);
        std::abort();
    }
}

// Checks an accepted manifest against the input it came from, for the channel it was validated
// for.
void CheckAccepted(const korvane::Json& manifest, const korvane::Json& accepted, std::string_view channel) {
    using korvane::Json;
    // Exactly 64 lowercase hex characters; \z also refuses a trailing newline.
    static const korvane::Regex sha("^[a-f0-9]{64}\\z");
    const std::string version = accepted.at("version").get<std::string>();
    const Json& components = accepted.at("components");
    Require(components.is_object() && !components.empty(), "components");
    for (auto it = components.begin(); it != components.end(); ++it) {
        const Json& entry = it.value();
        const std::string file = entry.at("file").get<std::string>();
        // With version "1.2" and component key "app", the file must begin "releases/1.2/app/".
        Require(file.starts_with("releases/" + version + "/" + it.key() + "/"), "file prefix");
        // The bound start <= size also visits the empty last segment after a trailing slash;
        // "releases/1.2/app/../x" yields ".." and fails.
        for (std::size_t start = 0; start <= file.size();) {
            std::size_t end = std::min(file.find('/', start), file.size());
            const std::string_view segment = std::string_view(file).substr(start, end - start);
            Require(segment != "." && segment != "..", "dot segment");
            start = end + 1;
        }
        // Backslash, colon, percent, question mark and hash are refused anywhere in the file path.
        Require(file.find_first_of("\\:%?#") == std::string::npos, "file characters");
        Require(sha.Matches(entry.at("sha256").get<std::string>()), "sha256");
        const auto size = entry.at("size");
        // The size must be a JSON integer from 1 up to kKorvaneMaxPackageSize.
        Require(size.is_number_integer() && size.get<std::int64_t>() > 0 &&
                    size.get<std::int64_t>() <= korvane::kKorvaneMaxPackageSize,
                "size");
    }
    // Validating the result again must give it back unchanged.
    Require(korvane::TestKorvaneManifest(accepted, channel) == accepted, "validation is not idempotent");
    // Validating the original input again must give the same result.
    Require(korvane::TestKorvaneManifest(manifest, channel) == accepted, "validation is not deterministic");

    const auto ids = korvane::KorvanePackageIds(accepted);
    // True when every id in a list is one of the manifest's package ids; an empty list passes.
    auto own = [&](const korvane::KorvaneProgramList& list) {
        return std::all_of(list.begin(), list.end(), [&](const std::string& id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
    };
    Require(own(korvane::GetKorvaneSchoolComponents(accepted, ids)), "school components");
    Require(own(korvane::GetKorvaneSchoolPrograms(accepted, ids)), "school programs");
    Require(own(korvane::ResolveKorvaneProgramSelection(accepted, ids)), "selection");
}

}  // namespace

// Input that TryParseJsonUnique refuses is skipped before any validation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = korvane::TryParseJsonUnique(text);
    if (!manifest) return 0;
    // Each channel is validated on its own; a SetupError only skips that channel, while any other
    // exception escapes and ends the run as a crash.
    for (std::string_view channel : {"stable", "beta"}) {
        korvane::Json accepted;
        try {
            accepted = korvane::TestKorvaneManifest(*manifest, channel);
        } catch (const korvane::SetupError&) {
            continue;
        }
        CheckAccepted(*manifest, accepted, channel);
    }
    return 0;
}
