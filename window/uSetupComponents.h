#pragma once
// The programs of the platform as people see them: display names, picture
// codes, which programs the main window's list offers for a school's
// release, whether an installation delivered exactly the chosen programs,
// and the Polish description of every stage the engine reports.
#include "common/Json.h"
#include "window/uSetupAnswers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The display name of a program id; any other id is its own display name.
std::string ProgramDisplayName(std::string_view id);
// The id whose display name equals the text, else the text itself.
std::string ProgramIdFromDisplay(std::string_view text);
// The picture code ("ADM", "TCR", ... "SETUP", "ONX") of a program id;
// empty for an id without a picture.
std::string_view ProgramPictureCode(std::string_view id);
// The desktop programs a workstation may receive (never KorvaneSRV,
// KorvaneONX or KorvaneSETUP).
bool IsWorkstationProgram(std::string_view id);

// True for a version "a.b.c" of three integers that is 0.9.8 or later.
bool IsRelease098OrLater(std::string_view version);

// Whether the list offers a program for installation. Releases before
// 0.9.8 deliver KorvaneTCR inside KorvaneADM and KorvaneOffice inside
// KorvaneSRV, so those packages stand for them.
bool IsOfferedProgram(std::string_view id,
                      const std::optional<std::vector<std::string>>& components,
                      bool schoolOffice, bool release098);

// One line of the main window's program check list.
struct TProgramListItem {
    std::string id;           // ProgramIdFromDisplay(caption)
    std::string caption;      // the text the line shows
    std::string pictureCode;  // empty: the line has no picture
    bool checked = false;
    bool enabled = false;
};

struct TProgramList {
    std::vector<TProgramListItem> items;
    bool onyxAllowed = false;  // the tablets button may be used

    bool Contains(std::string_view id) const;
};

// The program list for a school's release and the `components` of its
// access answer (not given: no program is offered).
TProgramList FillProgramList(const TReleaseInfo& release, const TNameList& components);

// The teacher program that comes with the whiteboard program: KorvaneTCR
// when the list offers that line, else KorvaneADM.
std::string TeacherProgram(const TProgramList& list);

// Whether an installation delivered exactly the chosen programs: `selected`
// is the comma-joined list of chosen ids, `installed` the answer's array.
// The teacher program may arrive unselected when KorvaneBRD was chosen.
bool SameComponentSet(std::string_view selected, const TNameList& installed, std::string_view teacher);

// The Polish description of a stage name of the stage log.
std::string StageDescription(std::string_view stage);

}  // namespace korvane
