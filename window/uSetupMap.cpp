/*
 * Keeps and draws the installer's system map: five fixed nodes on a 300 by 430 unit grid, scaled
 * to whatever bounds are given, each coloured and labelled by its state, with connectors between
 * them. TSetupMap holds one state per node plus a title and detail text. ApplySnapshot reads
 * progress JSON: steps move nodes through NodeForStep and the stage picks the title through
 * TitleForStage. Accept promotes nodes from check verdicts and Fail marks working nodes as failed.
 * Draw paints the current state, and Reset returns every node to waiting.
 */
#include "window/uSetupMap.h"

#include "common/Utf.h"
#include "window/uSetupScale.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPen>
#include <QRect>
#include <QString>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

namespace korvane {

namespace {

// A snapshot longer than this in UTF-16 units is ignored whole, before any parsing.
constexpr std::size_t kMaxSnapshotUnits = 32768;

// Every node box and connector coordinate is in these grid units, and Grid scales them to device
// pixels.
constexpr int kGridWidth = 300;
constexpr int kGridHeight = 430;

constexpr std::uint32_t kBackground = 0x070E18;
constexpr std::uint32_t kConnector = 0x263547;
constexpr std::uint32_t kConnectorLit = 0x48A5F9;
constexpr std::uint32_t kNodeFill = 0x111D2E;
constexpr std::uint32_t kNodeName = 0xEAF3FA;

// Draw pairs kNodes[i] with FStates[i], and State indexes FStates by the TSetupNode value, so the
// entries of kNodes must follow TSetupNode's order.
struct NodeLook {
    std::string_view number;
    std::string_view name;
    int left, top, right, bottom;  // grid units
};

// The first three boxes stack in the middle column and the last two share the bottom row. Draw
// joins them at x 150 and with a bar at y 344.
constexpr std::array<NodeLook, kSetupNodeCount> kNodes{{
    {"01", "Serwer centralny", 38, 2, 262, 92},
    {"02", "Serwer szkoły", 38, 126, 262, 216},
    {"03", "Baza szkolna", 38, 246, 262, 326},
    {"04", "Programy", 0, 352, 144, 430},
    {"05", "Tablety ONYX", 156, 352, 300, 430},
}};

struct StateLook {
    std::string_view word;
    std::uint32_t color;
};

// Indexed by the TSetupNodeState value, so the order must follow that enum. at() throws for a
// value past the six entries.
constexpr std::array<StateLook, 6> kStates{{
    {"Oczekuje", 0x6A829A},
    {"W trakcie", 0x71D0FF},
    {"Przygotowano", 0x48A5F9},
    {"Sprawdzono", 0x79EFCF},
    {"Wymaga uwagi", 0xFFC39D},
    {"Zainstalowano", 0x79EFCF},
}};

// Title and detail for the current stage; the first matching rule wins.
struct StageTitle {
    std::string_view title;
    std::string_view detail;
};

constexpr StageTitle kPreparingPrograms{"Przygotowanie programów", "Pobieranie i sprawdzanie plików przed instalacją."};
constexpr StageTitle kPreparingDatabase{"Przygotowanie bazy szkolnej",
                                        "Baza powstaje po przygotowaniu programów i połączenia."};
constexpr StageTitle kFinalTest{"Test końcowy", "Sprawdzamy serwer, bazę i komunikację w obie strony."};
constexpr StageTitle kConnecting{"Łączenie szkoły", "Przygotowanie połączenia z serwerem centralnym KORVANE."};
constexpr StageTitle kInstallingPrograms{"Instalowanie programów",
                                         "Konfigurujemy składniki i połączenia na tym komputerze."};
constexpr StageTitle kConfirmingSchool{"Potwierdzanie szkoły", "Sprawdzamy klucz i uprawnienia tej instalacji."};
constexpr StageTitle kUpdatingPrograms{"Aktualizacja zainstalowanych programów",
                                       "Programy otrzymują wydanie szkoły bez logowania."};
constexpr StageTitle kPreparingKorvane{"Przygotowanie KORVANE", "Postęp pochodzi z rzeczywistych etapów instalacji."};

// Plain substring test used by the stage rules.
bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The order of the rules matters. "tunnel-http-before-database" passes the database test, which
// needs an exact match, and then matches "tunnel-", so it shows the connecting title.
// "update-KorvaneSRV" reaches the "update-" rule. An unknown stage returns null, and ApplySnapshot
// then keeps the current title.
const StageTitle* TitleForStage(std::string_view stage) {
    if (stage.starts_with("download-") || stage.starts_with("verify-") || stage == "manifest") return &kPreparingPrograms;
    if (stage == "database") return &kPreparingDatabase;
    if (Has(stage, "acceptance") || stage == "start-srv-and-verify-both-directions") return &kFinalTest;
    if (Has(stage, "wireguard") || Has(stage, "tunnel-") || stage.starts_with("vps-")) return &kConnecting;
    if (stage.starts_with("runtime-") || stage == "install-programs-then-database" ||
        stage == "network-and-clients-before-database") {
        return &kInstallingPrograms;
    }
    if (stage == "school-key" || stage == "school-authorization") return &kConfirmingSchool;
    if (stage.starts_with("update-")) return &kUpdatingPrograms;
    if (stage == "installation") return &kPreparingKorvane;
    return nullptr;
}

// Step names that are not listed return nullopt, and ApplyStep ignores them. Only the exact name
// "database" reaches the database node.
std::optional<TSetupNode> NodeForStep(std::string_view name) {
    if (name == "tunnel-http-before-database") return TSetupNode::snConnection;
    if (name == "runtime-KorvaneSRV" || name == "update-KorvaneSRV") return TSetupNode::snServer;
    if (name == "database") return TSetupNode::snDatabase;
    if (name == "network-and-clients-before-database" || name == "runtime-KorvaneADM" ||
        name == "runtime-KorvaneBRD" || name == "runtime-KorvaneTCR" || name == "runtime-KorvaneOffice" ||
        name == "runtime-KorvaneTMS" || name.starts_with("client-") || name == "shortcuts" ||
        // The start-up maintenance reports each installed program it keeps current.
        name.starts_with("update-")) {
        return TSetupNode::snPrograms;
    }
    return std::nullopt;
}

// ORs in 0xFF000000 so every colour is fully opaque.
QColor Rgb(std::uint32_t rgb) { return QColor::fromRgb(static_cast<QRgb>(rgb | 0xFF000000u)); }

QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Grid to device coordinates of one bounds rectangle.
class Grid {
public:
    // Each coordinate scales by MulDiv against the grid size. On bounds 600 pixels wide starting
    // at left 10, X(150) is MulDiv(150, 600, 300) = 300 plus 10, which gives 310.
    explicit Grid(const QRect& bounds)
        : left_(bounds.left()), top_(bounds.top()), width_(bounds.width()), height_(bounds.height()) {}

    int X(int x) const { return left_ + MulDiv(x, width_, kGridWidth); }
    int Y(int y) const { return top_ + MulDiv(y, height_, kGridHeight); }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // The device pixels [X(l), X(r)) x [Y(t), Y(b)).
    QRect Rect(int l, int t, int r, int b) const { return QRect(QPoint(X(l), Y(t)), QPoint(X(r) - 1, Y(b) - 1)); }

private:
    int left_, top_, width_, height_;
};

// A line of the given width whose pixels are exactly the band around the
// grid line, so the connectors stay crisp with antialiasing on.
void DrawConnector(QPainter& canvas, const Grid& grid, int penWidth, int x1, int y1, int x2, int y2, QColor color) {
    // An odd width such as 1 is shifted by half a pixel so the stroke covers whole pixels. An even
    // width such as 2 already spans whole pixels and needs no shift.
    const double shift = penWidth % 2 == 1 ? 0.5 : 0.0;
    QPen pen(color, penWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    canvas.setPen(pen);
    canvas.drawLine(QPointF(grid.X(x1) + shift, grid.Y(y1) + shift), QPointF(grid.X(x2) + shift, grid.Y(y2) + shift));
}

void DrawNode(QPainter& canvas, const Grid& grid, const NodeLook& node, TSetupNodeState state) {
    const QColor color = Rgb(NodeStateColor(state));
    // The outline is one grid unit wide, never thinner than one pixel.
    const int penWidth = std::max(1, MulDiv(1, grid.Width(), kGridWidth));
    const QRect box = grid.Rect(node.left, node.top, node.right, node.bottom);
    // The outline lies inside the box: its outer edge is the box's edge.
    const double inset = penWidth / 2.0;
    const QRectF outline = QRectF(box.left(), box.top(), box.width(), box.height())
                               .adjusted(inset, inset, -inset, -inset);
    // The corner radius is half of 10 grid units, scaled separately in x and y. AbsoluteSize makes
    // these values pixels rather than percentages.
    const double radiusX = MulDiv(10, grid.Width(), kGridWidth) / 2.0;
    const double radiusY = MulDiv(10, grid.Height(), kGridHeight) / 2.0;
    canvas.setPen(QPen(color, penWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    canvas.setBrush(Rgb(kNodeFill));
    canvas.drawRoundedRect(outline, radiusX, radiusY, Qt::AbsoluteSize);
    canvas.setBrush(Qt::NoBrush);

    QFont font;
    font.setFamily(QStringLiteral("Segoe UI"));
    font.setStyleHint(QFont::SansSerif);
    // The font scales with the width, for example 13 pixels at a width of 300, but never falls
    // below 11 pixels.
    font.setPixelSize(std::max(11, MulDiv(13, grid.Width(), kGridWidth)));

    struct Label {
        std::string_view text;
        bool bold;
        QColor color;
        int l, t, r, b;
    };
    // Three rows placed relative to the node's top: the number, the bold name and the state word.
    // The state word and the number share the state colour.
    const std::array<Label, 3> labels{{
        {node.number, false, color, node.left + 12, node.top + 10, node.right - 8, node.top + 30},
        {node.name, true, Rgb(kNodeName), node.left + 12, node.top + 28, node.right - 8, node.top + 50},
        {NodeStateWord(state), false, color, node.left + 12, node.top + 52, node.right - 8, node.bottom - 6},
    }};
    for (const auto& label : labels) {
        const QRect area = grid.Rect(label.l, label.t, label.r, label.b);
        // On very small bounds a row can scale to zero size, and that row is skipped.
        if (area.isEmpty()) continue;
        font.setBold(label.bold);
        canvas.setFont(font);
        canvas.setPen(label.color);
        // Save and restore around the clip, because IntersectClip would otherwise narrow each
        // later label to the earlier areas.
        canvas.save();
        canvas.setClipRect(area, Qt::IntersectClip);
        canvas.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Text(label.text));
        canvas.restore();
    }
}

}  // namespace

std::string_view NodeStateWord(TSetupNodeState state) { return kStates.at(static_cast<std::size_t>(state)).word; }

std::uint32_t NodeStateColor(TSetupNodeState state) { return kStates.at(static_cast<std::size_t>(state)).color; }

TSetupMap::TSetupMap() { Reset(); }

// Every node returns to waiting, with the default title and detail.
void TSetupMap::Reset() {
    FStates.fill(TSetupNodeState::nsWaiting);
    FTitle = "Twoja szkoła. Połączona.";
    FDetail = "Mapa uzupełni się podczas przygotowania systemu.";
}

TSetupNodeState TSetupMap::State(TSetupNode node) const { return FStates.at(static_cast<std::size_t>(node)); }

void TSetupMap::SetState(TSetupNode node, TSetupNodeState state) { FStates.at(static_cast<std::size_t>(node)) = state; }

// Only the connection, server and database change; the programs node keeps its state.
void TSetupMap::ExistingSchool() {
    SetState(TSetupNode::snConnection, TSetupNodeState::nsVerified);
    SetState(TSetupNode::snServer, TSetupNodeState::nsInstalled);
    SetState(TSetupNode::snDatabase, TSetupNodeState::nsInstalled);
}

void TSetupMap::ProgramsInstalled() {
    SetState(TSetupNode::snPrograms, TSetupNodeState::nsInstalled);
    FTitle = "Programy zainstalowane";
    FDetail = "Uruchom program ze skrótu na pulpicie lub z menu Start.";
}

// A status other than START, OK or ERROR leaves the node as it is.
void TSetupMap::ApplyStep(std::string_view name, std::string_view status) {
    const auto node = NodeForStep(name);
    if (!node) return;
    if (status == "START") SetState(*node, TSetupNodeState::nsWorking);
    else if (status == "OK") SetState(*node, TSetupNodeState::nsPrepared);
    else if (status == "ERROR") SetState(*node, TSetupNodeState::nsFailed);
}

void TSetupMap::ApplySnapshot(std::string_view snapshot) {
    // Returns without changes when the text is too long, does not parse as an object, or lacks a
    // string "stage" and a string "status". In those cases even the steps are not applied.
    if (Utf16Length(snapshot) > kMaxSnapshotUnits) return;
    const auto parsed = TryParseJson(snapshot);
    if (!parsed || !parsed->is_object()) return;
    const Json& progress = *parsed;
    const auto stage = progress.find("stage");
    const auto status = progress.find("status");
    if (stage == progress.end() || !stage->is_string() || status == progress.end() || !status->is_string()) return;

    const auto steps = progress.find("steps");
    if (steps != progress.end() && steps->is_object()) {
        // Only string step values are applied, in the order the JSON object yields them.
        for (const auto& [name, value] : steps->items()) {
            if (value.is_string()) ApplyStep(name, value.get_ref<const std::string&>());
        }
    }
    if (const auto* title = TitleForStage(stage->get_ref<const std::string&>())) {
        FTitle = title->title;
        FDetail = title->detail;
    }
    const auto& statusText = status->get_ref<const std::string&>();
    // Fail runs after the steps and the stage title, so its own title replaces the stage's, and
    // nodes just set to working turn failed.
    if (statusText == "ERROR" || statusText == "INTERRUPTED") Fail();
}

void TSetupMap::Accept(const TResultChecks& checks) {
    // Only "PASS" promotes a node. Any other verdict leaves the node's earlier state unchanged.
    if (checks.given) {
        const std::array<std::pair<const std::string*, TSetupNode>, 3> verdicts{{
            {&checks.server, TSetupNode::snServer},
            {&checks.database, TSetupNode::snDatabase},
            {&checks.vps, TSetupNode::snConnection},
        }};
        for (const auto& [verdict, node] : verdicts) {
            if (*verdict == "PASS") SetState(node, TSetupNodeState::nsVerified);
        }
    }
    // The title changes only when the server, database and connection are all verified, whether
    // this call or earlier calls set them.
    const bool allVerified = State(TSetupNode::snServer) == TSetupNodeState::nsVerified &&
                             State(TSetupNode::snDatabase) == TSetupNodeState::nsVerified &&
                             State(TSetupNode::snConnection) == TSetupNodeState::nsVerified;
    if (!allVerified) return;
    FTitle = "Serwer i baza przygotowane";
    FDetail = "Dalsze stanowiska i tablety mają własne testy gotowości.";
    // Without checks, or with a LAN verdict other than PASS, the detail asks for access to be
    // confirmed from another computer.
    if (!checks.given || checks.lan != "PASS") FDetail = "Pozostaje potwierdzenie dostępu z innego komputera w sieci szkoły.";
}

void TSetupMap::Fail() {
    // Only nodes still working turn failed; finished, waiting and verified nodes keep their
    // states.
    for (auto& state : FStates) {
        if (state == TSetupNodeState::nsWorking) state = TSetupNodeState::nsFailed;
    }
    FTitle = "Instalacja wymaga uwagi";
    FDetail = "Przeczytaj przyczynę po prawej. Ponowienie wykorzysta zachowane dane.";
}

void TSetupMap::Draw(QPainter& canvas, const QRect& bounds) const {
    // Empty bounds draw nothing. The save and restore keep the render hints from leaking to the
    // caller's painter.
    if (bounds.isEmpty()) return;
    const Grid grid(bounds);
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, true);
    canvas.setRenderHint(QPainter::TextAntialiasing, true);
    canvas.fillRect(bounds, Rgb(kBackground));

    const auto is = [this](TSetupNode node, std::initializer_list<TSetupNodeState> states) {
        return std::find(states.begin(), states.end(), State(node)) != states.end();
    };
    // The upper connector lights once the connection is prepared or verified. The one below the
    // server lights once the database is prepared, verified or installed.
    const bool connectionLit =
        is(TSetupNode::snConnection, {TSetupNodeState::nsPrepared, TSetupNodeState::nsVerified});
    const bool databaseLit = is(TSetupNode::snDatabase, {TSetupNodeState::nsPrepared, TSetupNodeState::nsVerified,
                                                          TSetupNodeState::nsInstalled});
    // Connectors are two grid units wide, at least one pixel.
    const int penWidth = std::max(1, MulDiv(2, grid.Width(), kGridWidth));
    const QColor idle = Rgb(kConnector);
    const QColor lit = Rgb(kConnectorLit);
    DrawConnector(canvas, grid, penWidth, 150, 92, 150, 126, connectionLit ? lit : idle);
    DrawConnector(canvas, grid, penWidth, 150, 216, 150, 246, databaseLit ? lit : idle);
    // The lower trunk and the branches to both bottom boxes are always drawn idle.
    DrawConnector(canvas, grid, penWidth, 150, 326, 150, 344, idle);
    DrawConnector(canvas, grid, penWidth, 75, 344, 225, 344, idle);
    DrawConnector(canvas, grid, penWidth, 75, 344, 75, 352, idle);
    DrawConnector(canvas, grid, penWidth, 225, 344, 225, 352, idle);

    for (std::size_t i = 0; i < kNodes.size(); ++i) DrawNode(canvas, grid, kNodes[i], FStates[i]);
    canvas.restore();
}

}  // namespace korvane
