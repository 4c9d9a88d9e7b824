#pragma once
// Which programs of a release a school receives: what the release offers a
// school, the set installed together with the server, and the dependencies
// a selection pulls in. The manifest is a validated one.
#include "common/Json.h"

#include <string>
#include <vector>

namespace korvane {

using KorvaneProgramList = std::vector<std::string>;

// Get-KorvaneSchoolComponents: the release's package ids mapped for older
// releases with the office catalogue (KorvaneADM becomes KorvaneTCR,
// KorvaneOffice comes with KorvaneSRV), kept to the teaching set for a
// "teaching" release, without duplicates (first occurrence kept).
KorvaneProgramList GetKorvaneSchoolComponents(const Json& manifest, const KorvaneProgramList& ids);

// Get-KorvaneSchoolPrograms: the programs installed together with the
// server, each only when the mapped list holds it.
KorvaneProgramList GetKorvaneSchoolPrograms(const Json& manifest, const KorvaneProgramList& ids);

// Resolve-KorvaneProgramSelection: the selection without duplicates, plus
// KorvaneBRD for KorvaneONX and the teacher program for KorvaneBRD.
KorvaneProgramList ResolveKorvaneProgramSelection(const Json& manifest, const KorvaneProgramList& selected);

}  // namespace korvane
