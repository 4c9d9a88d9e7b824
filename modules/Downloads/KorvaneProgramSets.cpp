/*
 * Maps a program choice to the component ids a manifest offers. GetKorvaneSchoolComponents renames
 * and extends ids for school manifests before 0.9.8 and narrows them under the teaching profile.
 * GetKorvaneSchoolPrograms picks the program ids from that result, and
 * ResolveKorvaneProgramSelection adds the ids a selection depends on. Each result lists an id
 * once, in first-seen order.
 */
#include "modules/Downloads/KorvaneProgramSets.h"

#include "modules/Downloads/KorvaneManifest.h"

#include <algorithm>

namespace korvane {

namespace {

bool Has(const KorvaneProgramList& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void AddOnce(KorvaneProgramList& list, std::string_view id) {
    if (!Has(list, id)) list.emplace_back(id);
}

KorvaneProgramList WithoutDuplicates(const KorvaneProgramList& ids) {
    KorvaneProgramList result;
    for (const auto& id : ids) AddOnce(result, id);
    return result;
}

bool Before098(const Json& manifest) { return KorvaneManifestVersion(manifest) < KorvaneVersion::Of(0, 9, 8); }

}  // namespace

KorvaneProgramList GetKorvaneSchoolComponents(const Json& manifest, const KorvaneProgramList& ids) {
    KorvaneProgramList mapped = ids;
    // Before 0.9.8 with a school_office catalogue, ADM becomes TCR and SRV brings Office: {SRV,
    // ADM} becomes {SRV, TCR, Office}.
    if (Before098(manifest) && HasKorvaneSchoolOffice(manifest)) {
        for (auto& id : mapped) {
            if (id == kKorvaneADM) id = kKorvaneTCR;
        }
        if (Has(mapped, kKorvaneSRV)) mapped.emplace_back(kKorvaneOffice);
    }
    // The teaching profile keeps only SRV, TCR, BRD and ONX, plus Office when the catalogue lists
    // it.
    if (TestKorvaneTeachingProfile(manifest)) {
        const bool office = KorvaneSchoolOfficeLists(manifest, kKorvaneOffice);
        std::erase_if(mapped, [&](const std::string& id) {
            return !(id == kKorvaneSRV || id == kKorvaneTCR || id == kKorvaneBRD || id == kKorvaneONX ||
                     (office && id == kKorvaneOffice));
        });
    }
    return WithoutDuplicates(mapped);
}

KorvaneProgramList GetKorvaneSchoolPrograms(const Json& manifest, const KorvaneProgramList& ids) {
    const KorvaneProgramList mapped = GetKorvaneSchoolComponents(manifest, ids);
    KorvaneProgramList candidates;
    if (TestKorvaneTeachingProfile(manifest)) {
        candidates = {std::string(kKorvaneSRV)};
        if (KorvaneSchoolOfficeLists(manifest, kKorvaneOffice)) candidates.emplace_back(kKorvaneOffice);
    } else if (!Before098(manifest)) {
        candidates = {std::string(kKorvaneSRV), std::string(kKorvaneOffice)};
    } else {
        candidates = {std::string(kKorvaneSRV), std::string(kKorvaneADM), std::string(kKorvaneTCR),
                      std::string(kKorvaneTMS)};
    }
    // Keeps the candidate order and drops candidates absent from the mapped components.
    std::erase_if(candidates, [&](const std::string& id) { return !Has(mapped, id); });
    return candidates;
}

KorvaneProgramList ResolveKorvaneProgramSelection(const Json& manifest, const KorvaneProgramList& selected) {
    KorvaneProgramList result = WithoutDuplicates(selected);
    // ONX is checked first so that it pulls in BRD, and BRD then pulls in TCR or ADM: with
    // school_office, {ONX} becomes {ONX, BRD, TCR}.
    if (Has(result, kKorvaneONX)) AddOnce(result, kKorvaneBRD);
    if (Has(result, kKorvaneBRD)) AddOnce(result, HasKorvaneSchoolOffice(manifest) ? kKorvaneTCR : kKorvaneADM);
    return result;
}

}  // namespace korvane
