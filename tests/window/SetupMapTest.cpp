/*
 * Tests for the setup map, which keeps a state for each setup node plus a title and a detail line.
 * The map changes through fixed events (ExistingSchool, ProgramsInstalled, Fail, Reset), through
 * JSON progress snapshots passed to ApplySnapshot, and through acceptance checks passed to Accept.
 * Most tests build a fresh TSetupMap, drive it along one of these paths and read back State, Title
 * and Detail. The drawing tests paint the map into a QImage and probe single pixels at points of a
 * 300 by 430 design grid, scaled to the bounds with the same MulDiv rounding that is tested here.
 */
#include "window/uSetupMap.h"

#include "tests/window/GuiApp.h"
#include "window/uSetupScale.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace korvane {
namespace {

using S = TSetupNodeState;
using States = std::array<S, kSetupNodeCount>;

// One-letter aliases keep the expected state rows in the tables short. Each row lists nodes in
// TSetupNode order, which is the order StatesOf reads them in.
constexpr auto W = S::nsWaiting;
constexpr auto K = S::nsWorking;
constexpr auto P = S::nsPrepared;
constexpr auto V = S::nsVerified;
constexpr auto F = S::nsFailed;
constexpr auto I = S::nsInstalled;

// The reset pair is shown after construction or Reset, and it stays when a snapshot sets no stage
// title. The fail pair is what the map shows in every failed or interrupted case below.
const std::string kResetTitle = "Twoja szkoła. Połączona.";
const std::string kResetDetail = "Mapa uzupełni się podczas przygotowania systemu.";
const std::string kFailTitle = "Instalacja wymaga uwagi";
const std::string kFailDetail = "Przeczytaj przyczynę po prawej. Ponowienie wykorzysta zachowane dane.";

// Reads each node's state by casting the index to TSetupNode, so array position i holds enum value
// i counted from zero.
States StatesOf(const TSetupMap& map) {
    States states{};
    for (std::size_t i = 0; i < kSetupNodeCount; ++i) states[i] = map.State(static_cast<TSetupNode>(i));
    return states;
}

// Joins the display words with a bar after each one; for example {W, K} gives "Oczekuje|W
// trakcie|". Comparing these strings makes a failing case print state names rather than raw enum
// values.
std::string Words(const States& states) {
    std::string words;
    for (auto state : states) words += std::string(NodeStateWord(state)) + "|";
    return words;
}

// A new map starts all waiting. ExistingSchool sets the first node to verified and the next two to
// installed, and leaves the title alone. ProgramsInstalled adds the programs node and brings its
// own title and detail. Reset returns both the states and the texts to the start.
TEST(SetupMap, ResetAndFixedEvents) {
    TSetupMap map;
    EXPECT_EQ(StatesOf(map), (States{W, W, W, W, W}));
    EXPECT_EQ(map.Title(), kResetTitle);
    EXPECT_EQ(map.Detail(), kResetDetail);

    map.ExistingSchool();
    EXPECT_EQ(StatesOf(map), (States{V, I, I, W, W}));
    EXPECT_EQ(map.Title(), kResetTitle);

    map.ProgramsInstalled();
    EXPECT_EQ(StatesOf(map), (States{V, I, I, I, W}));
    EXPECT_EQ(map.Title(), "Programy zainstalowane");
    EXPECT_EQ(map.Detail(), "Uruchom program ze skrótu na pulpicie lub z menu Start.");

    map.Reset();
    EXPECT_EQ(StatesOf(map), (States{W, W, W, W, W}));
    EXPECT_EQ(map.Detail(), kResetDetail);
}

TEST(SetupMap, StateWords) {
    // Words covers five of the states in one row; the installed word is checked on its own.
    EXPECT_EQ(Words({W, K, P, V, F}), "Oczekuje|W trakcie|Przygotowano|Sprawdzono|Wymaga uwagi|");
    EXPECT_EQ(NodeStateWord(I), "Zainstalowano");
}

TEST(SetupMap, Snapshots) {
    struct Case {
        std::string name, snapshot;
        States states;
        std::string title, detail;
    };
    // In these cases a step name maps to a node by exact name or by prefix: the tunnel step maps
    // to the connection, runtime and update steps of the server component map to the server,
    // "database" maps to the database, and client, runtime, update or shortcuts steps of other
    // programs map to programs. START makes a node working and OK makes it prepared, while other
    // values leave it as it was. An ERROR or INTERRUPTED status fails the working nodes. The stage
    // alone picks the title, and malformed input leaves the reset state.
    const std::vector<Case> cases = {
        {"tunnel step working",
         R"({"stage":"tunnel-http-before-database","status":"START","steps":{"tunnel-http-before-database":"START"}})",
         {K, W, W, W, W}, "Łączenie szkoły", "Przygotowanie połączenia z serwerem centralnym KORVANE."},
        {"every node mapped",
         R"({"stage":"shortcuts","status":"OK","steps":{"tunnel-http-before-database":"OK","runtime-KorvaneSRV":"OK",)"
         R"("database":"START","shortcuts":"OK"}})",
         {P, P, K, P, W}, kResetTitle, kResetDetail},
        {"client step prepares programs; cleanup names change nothing",
         R"({"stage":"client-KorvaneSAL","status":"OK","steps":{"client-KorvaneSAL":"OK","cleanup-staging":"ERROR"}})",
         {W, W, W, P, W}, kResetTitle, kResetDetail},
        {"later steps overwrite earlier ones of the same node",
         R"({"stage":"runtime-KorvaneTCR","status":"START","steps":{"runtime-KorvaneBRD":"OK","runtime-KorvaneTCR":"START"}})",
         {W, W, W, K, W}, "Instalowanie programów", "Konfigurujemy składniki i połączenia na tym komputerze."},
        {"the start-up maintenance's programs",
         R"({"stage":"update-KorvaneTCR","status":"START","steps":{"update-KorvaneBRD":"ERROR","update-KorvaneTCR":"START"}})",
         {W, W, W, K, W}, "Aktualizacja zainstalowanych programów", "Programy otrzymują wydanie szkoły bez logowania."},
        {"the start-up maintenance's server", R"({"stage":"update-KorvaneSRV","status":"OK","steps":{"update-KorvaneSRV":"OK"}})",
         {W, P, W, W, W}, "Aktualizacja zainstalowanych programów", "Programy otrzymują wydanie szkoły bez logowania."},
        {"other statuses leave the node",
         R"({"stage":"database","status":"START","steps":{"database":"START","runtime-KorvaneSRV":"INFO"}})",
         {W, W, K, W, W}, "Przygotowanie bazy szkolnej", "Baza powstaje po przygotowaniu programów i połączenia."},
        {"interrupted run fails the working nodes",
         R"({"stage":"installation","status":"INTERRUPTED","steps":{"runtime-KorvaneSRV":"OK","database":"START"}})",
         {W, P, F, W, W}, kFailTitle, kFailDetail},
        {"error step",
         R"({"stage":"database","status":"ERROR","steps":{"runtime-KorvaneSRV":"START","database":"ERROR"}})",
         {W, F, F, W, W}, kFailTitle, kFailDetail},
        {"non-text step values are skipped",
         R"({"stage":"manifest","status":"OK","steps":{"database":1,"shortcuts":null,"runtime-KorvaneSRV":"OK"}})",
         {W, P, W, W, W}, "Przygotowanie programów", "Pobieranie i sprawdzanie plików przed instalacją."},
        {"steps not an object: only the title",
         R"({"stage":"school-key","status":"START","steps":["database"]})",
         {W, W, W, W, W}, "Potwierdzanie szkoły", "Sprawdzamy klucz i uprawnienia tej instalacji."},
        {"no steps", R"({"stage":"installation","status":"START"})",
         {W, W, W, W, W}, "Przygotowanie KORVANE", "Postęp pochodzi z rzeczywistych etapów instalacji."},
        {"acceptance before wireguard", R"({"stage":"acceptance-tunnel","status":"START","steps":{}})",
         {W, W, W, W, W}, "Test końcowy", "Sprawdzamy serwer, bazę i komunikację w obie strony."},
        {"vps prefix", R"({"stage":"vps-redeem","status":"OK","steps":{}})",
         {W, W, W, W, W}, "Łączenie szkoły", "Przygotowanie połączenia z serwerem centralnym KORVANE."},
        {"verify prefix", R"({"stage":"verify-KorvaneSRV","status":"OK","steps":{}})",
         {W, W, W, W, W}, "Przygotowanie programów", "Pobieranie i sprawdzanie plików przed instalacją."},
        {"stage rules are case-sensitive", R"({"stage":"Database","status":"OK","steps":{"Database":"OK"}})",
         {W, W, W, W, W}, kResetTitle, kResetDetail},
        {"not JSON", R"({"stage":"database","status":"ERROR")", {W, W, W, W, W}, kResetTitle, kResetDetail},
        {"not an object", R"(["database","ERROR"])", {W, W, W, W, W}, kResetTitle, kResetDetail},
        {"status missing", R"({"stage":"database","steps":{"database":"ERROR"}})",
         {W, W, W, W, W}, kResetTitle, kResetDetail},
        {"stage not a text", R"({"stage":7,"status":"ERROR","steps":{"database":"ERROR"}})",
         {W, W, W, W, W}, kResetTitle, kResetDetail},
    };
    // A new map for each case keeps earlier snapshots out. No step in these snapshots reaches the
    // tablets node, so it must stay waiting.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSetupMap map;
        map.ApplySnapshot(c.snapshot);
        EXPECT_EQ(Words(StatesOf(map)), Words(c.states));
        EXPECT_EQ(map.Title(), c.title);
        EXPECT_EQ(map.Detail(), c.detail);
        EXPECT_EQ(map.State(TSetupNode::snTablets), S::nsWaiting);
    }
}

// A valid snapshot padded with blanks to exactly `units` UTF-16 code units;
// the stage name holds two-byte characters, so bytes and units differ.
std::string PaddedSnapshot(std::size_t units) {
    // The status is ERROR with the database step started, so once this snapshot is applied the
    // database turns failed and the fail title appears. That makes it easy to tell whether the
    // snapshot was accepted.
    const std::string body = R"({"stage":"łłłł","status":"ERROR","steps":{"database":"START"}})";
    const std::size_t bodyUnits = body.size() - 4;  // each "ł" is two bytes, one unit
    // A units value below bodyUnits would wrap the unsigned subtraction, so callers pass sizes far
    // above the length of the body.
    return body + std::string(units - bodyUnits, ' ');
}

// One unit over the limit is ignored as a whole: the database stays waiting and the title stays
// the reset one. Exactly 32768 units is applied even though the text is four bytes longer than
// that. So the limit is counted in UTF-16 units, not bytes, and it is inclusive.
TEST(SetupMap, SnapshotSizeIsCountedInUtf16Units) {
    TSetupMap map;
    map.ApplySnapshot(PaddedSnapshot(32769));
    EXPECT_EQ(map.State(TSetupNode::snDatabase), S::nsWaiting);
    EXPECT_EQ(map.Title(), kResetTitle);

    const auto limit = PaddedSnapshot(32768);
    // Guards the test itself: if the byte size did not pass 32768, this case could not tell units
    // from bytes.
    ASSERT_GT(limit.size(), 32768u);
    map.ApplySnapshot(limit);
    EXPECT_EQ(map.State(TSetupNode::snDatabase), S::nsFailed);
    EXPECT_EQ(map.Title(), kFailTitle);
}

// Fail turns only the working programs node into failed. The verified and installed nodes set by
// ExistingSchool keep their states.
TEST(SetupMap, FailKeepsFinishedNodes) {
    TSetupMap map;
    map.ExistingSchool();
    map.ApplySnapshot(R"({"stage":"client-KorvaneTCR","status":"START","steps":{"client-KorvaneTCR":"START"}})");
    map.Fail();
    EXPECT_EQ(StatesOf(map), (States{V, I, I, F, W}));
    EXPECT_EQ(map.Title(), kFailTitle);
    EXPECT_EQ(map.Detail(), kFailDetail);
}

// Every case starts from a snapshot that prepares the connection, server, database and programs
// nodes. It then passes the checks through ParseResultChecks to Accept. An exact "PASS" for vps,
// server or database makes the connection, server or database node verified. The all-prepared
// title needs all three to pass. The lan verdict only chooses the detail line, and "PASS" is the
// one value that counts.
TEST(SetupMap, Acceptance) {
    const std::string allVerifiedTitle = "Serwer i baza przygotowane";
    const std::string lanMissing = "Pozostaje potwierdzenie dostępu z innego komputera w sieci szkoły.";
    const std::string lanPassed = "Dalsze stanowiska i tablety mają własne testy gotowości.";
    struct Case {
        std::string name, checks;
        States states;
        std::string title, detail;
    };
    const std::vector<Case> cases = {
        {"all pass without lan", R"({"server":"PASS","database":"PASS","vps":"PASS"})", {V, V, V, P, W},
         allVerifiedTitle, lanMissing},
        {"all pass with lan", R"({"server":"PASS","database":"PASS","vps":"PASS","lan":"PASS"})", {V, V, V, P, W},
         allVerifiedTitle, lanPassed},
        {"lan null", R"({"server":"PASS","database":"PASS","vps":"PASS","lan":null})", {V, V, V, P, W},
         allVerifiedTitle, lanMissing},
        {"lan failed", R"({"server":"PASS","database":"PASS","vps":"PASS","lan":"FAIL"})", {V, V, V, P, W},
         allVerifiedTitle, lanMissing},
        {"vps not passed", R"({"server":"PASS","database":"PASS","vps":"FAIL","lan":"PASS"})", {P, V, V, P, W},
         "Test końcowy", "Sprawdzamy serwer, bazę i komunikację w obie strony."},
        {"verdicts are exact", R"({"server":"pass","database":"PASS","vps":"PASS"})", {V, P, V, P, W},
         "Test końcowy", "Sprawdzamy serwer, bazę i komunikację w obie strony."},
        {"no checks object", "null", {P, P, P, P, W}, "Test końcowy",
         "Sprawdzamy serwer, bazę i komunikację w obie strony."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSetupMap map;
        map.ApplySnapshot(
            R"({"stage":"start-srv-and-verify-both-directions","status":"OK","steps":{"tunnel-http-before-database":"OK",)"
            R"("runtime-KorvaneSRV":"OK","database":"OK","shortcuts":"OK"}})");
        // A JSON null gives no checks object; the map then keeps every node prepared and keeps the
        // acceptance stage's title.
        const Json checks = Json::parse(c.checks);
        map.Accept(ParseResultChecks(&checks));
        EXPECT_EQ(Words(StatesOf(map)), Words(c.states));
        EXPECT_EQ(map.Title(), c.title);
        EXPECT_EQ(map.Detail(), c.detail);
    }
}

// Results are rounded to the nearest integer, with halves rounded away from zero. For example
// 1*150/300 = 0.5 gives 1 and -1*150/300 = -0.5 gives -1, while 1*149/300 = 0.497 gives 0. A zero
// denominator (5*7/0) and a product beyond int range (INT_MAX*2) both give -1.
TEST(SetupMap, MulDivRoundsLikeWindows) {
    struct Case {
        int number, numerator, denominator, result;
    };
    const std::vector<Case> cases = {
        {2, 300, 300, 2}, {2, 149, 300, 1}, {1, 150, 300, 1}, {1, 149, 300, 0}, {13, 140, 300, 6},
        {10, 430, 430, 10}, {-1, 150, 300, -1}, {1, -149, 300, 0}, {5, 7, 0, -1}, {0x7FFFFFFF, 2, 1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.result)
            << c.number << "*" << c.numerator << "/" << c.denominator;
    }
}

// ---- Drawing ------------------------------------------------------------

constexpr QRgb kOutside = 0xFFFF00FF;
// These are the background, box fill, idle connector and lit connector colours the tests expect
// from Draw, all with full alpha.
constexpr QRgb kBackground = 0xFF070E18;
constexpr QRgb kFill = 0xFF111D2E;
constexpr QRgb kIdle = 0xFF263547;
constexpr QRgb kLit = 0xFF48A5F9;

// NodeStateColor supplies only the RGB part. Adding full alpha lets it compare equal to a pixel
// read from the ARGB32 image.
QRgb Color(S state) { return 0xFF000000u | NodeStateColor(state); }

class MapDrawing : public ::testing::Test {
protected:
    void SetUp() override { EnsureGuiApplication(); }

    // The map drawn at `bounds` inside a larger image filled with magenta.
    QImage Draw(const TSetupMap& map, const QRect& bounds) {
        // right() is left + width - 1, so the image leaves a 20-pixel margin to the right of and
        // below the bounds. The margin on the left and top is bounds.left() and bounds.top()
        // pixels wide.
        QImage image(bounds.right() + 21, bounds.bottom() + 21, QImage::Format_ARGB32);
        image.fill(kOutside);
        QPainter painter(&image);
        // Draw receives only the bounds, and the check below requires every stroke to stay inside
        // them.
        map.Draw(painter, bounds);
        painter.end();
        return image;
    }
};

// Device position of a grid point for bounds.
QPoint At(const QRect& bounds, int x, int y) {
    // Scales a design-grid point into the bounds. For QRect(3, 4, 290, 415), x 38 becomes 3 + 37 =
    // 40 and y 126 becomes 4 + MulDiv(126, 415, 430) = 4 + 122 = 126.
    return {bounds.left() + MulDiv(x, bounds.width(), 300), bounds.top() + MulDiv(y, bounds.height(), 430)};
}

// ExistingSchool followed by a started shortcuts step gives: connection verified, server and
// database installed, programs working and tablets waiting. The picture therefore mixes lit and
// idle connectors and several outline colours.
TEST_F(MapDrawing, NodesAndConnectors) {
    TSetupMap map;
    map.ExistingSchool();
    map.ApplySnapshot(R"({"stage":"shortcuts","status":"START","steps":{"shortcuts":"START"}})");
    // The design size, and one where rounding to pixels matters (MulDiv
    // rounds 38 * 290 / 300 = 36.7 to 37).
    for (const QRect& bounds : {QRect(10, 20, 300, 430), QRect(3, 4, 290, 415)}) {
        SCOPED_TRACE(bounds.width());
        const QImage image = Draw(map, bounds);

        // Nothing is painted outside the bounds.
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (!bounds.contains(x, y)) {
                    ASSERT_EQ(image.pixel(x, y), kOutside) << x << "," << y;
                }
            }
        }
        // Grid point (5, 5) lies outside every box and connector, so it must show the plain
        // background.
        EXPECT_EQ(image.pixel(At(bounds, 5, 5)), kBackground);

        // Outlines: the top edge at the middle of each box, in the state colour,
        // one pixel wide at this size; the fill right inside.
        struct Box {
            TSetupNode node;
            int left, top, right;
        };
        // Box edges are given in design units. Programs and tablets share the bottom row, split
        // between 144 and 156.
        const std::vector<Box> boxes = {{TSetupNode::snConnection, 38, 2, 262}, {TSetupNode::snServer, 38, 126, 262},
                                        {TSetupNode::snDatabase, 38, 246, 262}, {TSetupNode::snPrograms, 0, 352, 144},
                                        {TSetupNode::snTablets, 156, 352, 300}};
        for (const auto& box : boxes) {
            SCOPED_TRACE(static_cast<int>(box.node));
            // Probes the top edge at the box's horizontal middle and the left edge 70 units below
            // its top. The pixel just inside each edge must already be fill, which pins the
            // outline to one pixel at this size.
            const QPoint top = At(bounds, (box.left + box.right) / 2, box.top);
            EXPECT_EQ(image.pixel(top), Color(map.State(box.node)));
            EXPECT_EQ(image.pixel(top + QPoint(0, 1)), kFill);
            const QPoint left = At(bounds, box.left, box.top + 70);
            EXPECT_EQ(image.pixel(left), Color(map.State(box.node)));
            EXPECT_EQ(image.pixel(left + QPoint(1, 0)), kFill);
        }
        // Ties the working state to one fixed colour value, so a palette change shows up in this
        // test.
        EXPECT_EQ(Color(map.State(TSetupNode::snPrograms)), 0xFF71D0FFu);  // working

        // Connectors: two pixels wide; the upper two lit for an existing school.
        const auto connector = [&](int x, int y) { return image.pixel(At(bounds, x, y) + QPoint(-1, 0)); };
        // This connector sits between the connection and server boxes, with a verified node above
        // it and an installed node below.
        EXPECT_EQ(connector(150, 109), kLit);
        EXPECT_EQ(image.pixel(At(bounds, 150, 109)), kLit);
        EXPECT_EQ(image.pixel(At(bounds, 150, 109) + QPoint(1, 0)), kBackground);
        EXPECT_EQ(image.pixel(At(bounds, 150, 109) + QPoint(-2, 0)), kBackground);
        // Between the server and database boxes, both installed, so this connector is lit too.
        EXPECT_EQ(connector(150, 231), kLit);
        // The connector from the database to the bottom row stays idle while programs are only
        // working and tablets are waiting.
        EXPECT_EQ(connector(150, 335), kIdle);
        // The horizontal bar over the bottom row is two pixels tall: the scaled point and the
        // pixel above it are idle, and the pixel below is background.
        EXPECT_EQ(image.pixel(At(bounds, 110, 344)), kIdle);
        EXPECT_EQ(image.pixel(At(bounds, 110, 344) + QPoint(0, -1)), kIdle);
        EXPECT_EQ(image.pixel(At(bounds, 110, 344) + QPoint(0, 1)), kBackground);
        // These are the short drops from the bar into the programs and tablets boxes.
        EXPECT_EQ(connector(75, 348), kIdle);
        EXPECT_EQ(connector(225, 348), kIdle);
    }
}

// At the design size the connector probes land at x 149, which is the scaled 150 minus one. In
// these cases a connector is lit beside a prepared node and idle where its nodes are working,
// waiting or failed. The lowest connector stays idle in every case.
TEST_F(MapDrawing, ConnectorsFollowTheStates) {
    struct Case {
        std::string name, snapshot;
        QRgb upper, middle;
    };
    const std::vector<Case> cases = {
        {"waiting", "", kIdle, kIdle},
        {"connection working, database prepared",
         R"({"stage":"database","status":"OK","steps":{"tunnel-http-before-database":"START","database":"OK"}})", kIdle,
         kLit},
        {"connection prepared, database failed",
         R"({"stage":"database","status":"ERROR","steps":{"tunnel-http-before-database":"OK","database":"ERROR"}})",
         kLit, kIdle},
    };
    const QRect bounds(0, 0, 300, 430);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSetupMap map;
        map.ApplySnapshot(c.snapshot);
        const QImage image = Draw(map, bounds);
        EXPECT_EQ(image.pixel(149, 109), c.upper);
        EXPECT_EQ(image.pixel(149, 231), c.middle);
        EXPECT_EQ(image.pixel(149, 335), kIdle);
    }
}

// Doubling the design size doubles the pens. Connectors become four pixels wide (x - 2 to x + 1)
// and outlines become two rows deep above the fill.
TEST_F(MapDrawing, ScaledUpPensGrow) {
    TSetupMap map;
    map.ExistingSchool();
    const QRect bounds(0, 0, 600, 860);  // pen widths 4 (connectors) and 2 (outlines)
    const QImage image = Draw(map, bounds);
    const QPoint mid = At(bounds, 150, 109);
    for (int dx = -2; dx <= 1; ++dx) EXPECT_EQ(image.pixel(mid + QPoint(dx, 0)), kLit) << dx;
    EXPECT_EQ(image.pixel(mid + QPoint(2, 0)), kBackground);
    EXPECT_EQ(image.pixel(mid + QPoint(-3, 0)), kBackground);

    // The point is taken 40 pixels right of the middle of the server box's top edge, where the
    // outline is a straight line.
    const QPoint top = At(bounds, 150, 126);  // the school server box, installed
    EXPECT_EQ(image.pixel(top + QPoint(40, 0)), Color(S::nsInstalled));
    EXPECT_EQ(image.pixel(top + QPoint(40, 1)), Color(S::nsInstalled));
    EXPECT_EQ(image.pixel(top + QPoint(40, 2)), kFill);
}

// Below half the design size the pens keep one pixel. The connector is the scaled point alone,
// with background on both sides, and the outline is one row deep.
TEST_F(MapDrawing, NarrowBoundsKeepMinimumPen) {
    TSetupMap map;
    map.ExistingSchool();
    const QRect bounds(0, 0, 140, 200);
    const QImage image = Draw(map, bounds);
    const QPoint mid = At(bounds, 150, 109);
    EXPECT_EQ(image.pixel(mid), kLit);
    EXPECT_EQ(image.pixel(mid + QPoint(-1, 0)), kBackground);
    EXPECT_EQ(image.pixel(mid + QPoint(1, 0)), kBackground);

    const QPoint top = At(bounds, 150, 126);
    EXPECT_EQ(image.pixel(top + QPoint(20, 0)), Color(S::nsInstalled));
    EXPECT_EQ(image.pixel(top + QPoint(20, 1)), kFill);
}

// A zero-size rectangle must leave even its own corner pixel untouched.
TEST_F(MapDrawing, EmptyBoundsPaintNothing) {
    TSetupMap map;
    QImage image(20, 20, QImage::Format_ARGB32);
    image.fill(kOutside);
    QPainter painter(&image);
    map.Draw(painter, QRect(5, 5, 0, 0));
    painter.end();
    EXPECT_EQ(image.pixel(5, 5), kOutside);
}

// The map in the states people see, each showing the outline colour of its
// states and none of the others; KORVANE_MAP_SHOTS=<folder> also keeps the
// pictures for people to look at.
TEST_F(MapDrawing, StatePicturesShowTheirColours) {
    // Returns true as soon as any pixel exactly matches the state's outline colour.
    auto shows = [](const QImage& image, S state) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == Color(state)) return true;
        return false;
    };
    struct Shot {
        const char* file;
        std::function<void(TSetupMap&)> arrange;
        QRect bounds;
        std::vector<S> shown;
        std::vector<S> absent;
    };
    // Each shot arranges a fresh map, then checks which state colours must appear and which must
    // not. map-failed-150 is drawn at 1.5 times the design size (450 by 645).
    const Shot shots[] = {
        {"map-reset.png", [](TSetupMap&) {}, QRect(0, 0, 300, 430), {W}, {K, P, V, F, I}},
        {"map-working.png",
         [](TSetupMap& map) {
             map.ExistingSchool();
             map.ApplySnapshot(R"({"stage":"client-KorvaneTCR","status":"START","steps":{"runtime-KorvaneTCR":"OK","client-KorvaneTCR":"START"}})");
         },
         QRect(0, 0, 300, 430), {K, V}, {F}},
        {"map-failed-150.png",
         [](TSetupMap& map) {
             map.ApplySnapshot(R"({"stage":"database","status":"ERROR","steps":{"tunnel-http-before-database":"OK","runtime-KorvaneSRV":"OK","database":"ERROR"}})");
         },
         QRect(0, 0, 450, 645), {F}, {K, I}},
        {"map-accepted.png",
         [](TSetupMap& map) {
             map.ApplySnapshot(R"({"stage":"acceptance-vps","status":"OK","steps":{"tunnel-http-before-database":"OK","runtime-KorvaneSRV":"OK","database":"OK","shortcuts":"OK"}})");
             const Json checks = Json::parse(R"({"server":"PASS","database":"PASS","vps":"PASS","lan":"PASS"})");
             map.Accept(ParseResultChecks(&checks));
         },
         QRect(0, 0, 300, 430), {V}, {K, F}},
    };
    // When the variable is unset, no file is written.
    const char* folder = std::getenv("KORVANE_MAP_SHOTS");
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        TSetupMap map;
        shot.arrange(map);
        const QImage image = Draw(map, shot.bounds);
        for (S state : shot.shown) EXPECT_TRUE(shows(image, state)) << NodeStateWord(state);
        for (S state : shot.absent) EXPECT_FALSE(shows(image, state)) << NodeStateWord(state);
        // The result of save is not checked, so a folder that cannot be written does not fail the
        // test.
        if (folder != nullptr) image.save(QString(folder) + "/" + shot.file);
    }
}

}  // namespace
}  // namespace korvane
