#pragma once
// The installation map: five nodes of the school's system, each in one of
// six states, with a title and a detail line. The window feeds it progress
// snapshots and results and paints it through Draw; the map itself reads no
// files and talks to no worker.
#include "common/Json.h"
#include "window/uSetupAnswers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class QPainter;
class QRect;

namespace korvane {

enum class TSetupNode : std::uint8_t {
    snConnection = 0,
    snServer = 1,
    snDatabase = 2,
    snPrograms = 3,
    snTablets = 4,
};

enum class TSetupNodeState : std::uint8_t {
    nsWaiting = 0,
    nsWorking = 1,
    nsPrepared = 2,
    nsVerified = 3,
    nsFailed = 4,
    nsInstalled = 5,
};

inline constexpr std::size_t kSetupNodeCount = 5;

// The word drawn for a state ("Oczekuje", "W trakcie", ...).
std::string_view NodeStateWord(TSetupNodeState state);
// The colour of a state as 0xRRGGBB.
std::uint32_t NodeStateColor(TSetupNodeState state);

class TSetupMap {
public:
    TSetupMap();

    void Reset();
    TSetupNodeState State(TSetupNode node) const;
    // The school's server is already installed (workstation run, or a server
    // computer whose core is in place).
    void ExistingSchool();
    void ProgramsInstalled();
    // One text of the worker's progress file; anything malformed or longer
    // than 32768 UTF-16 units changes nothing.
    void ApplySnapshot(std::string_view snapshot);
    // The `checks` object of a successful server installation (any other
    // value counts as no checks).
    void Accept(const TResultChecks& checks);
    void Fail();
    // Paints the whole map into bounds (a 300 x 430 design grid scaled on
    // each axis).
    void Draw(QPainter& canvas, const QRect& bounds) const;

    const std::string& Title() const { return FTitle; }
    const std::string& Detail() const { return FDetail; }

private:
    void ApplyStep(std::string_view name, std::string_view status);
    void SetState(TSetupNode node, TSetupNodeState state);

    std::array<TSetupNodeState, kSetupNodeCount> FStates{};
    std::string FTitle;
    std::string FDetail;
};

}  // namespace korvane
