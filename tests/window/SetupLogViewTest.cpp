/*
 * Checks how a JSON-lines install log becomes readable text plus a summary naming the stage where
 * it stopped. LogLine writes one object per CR LF line, and ViewLines splits the result back on CR
 * LF. The LogFile fixture gives each file-based test its own temporary folder for tail cutting,
 * run selection and read failures. The other tests pass text to BuildLogViewFromText directly,
 * where the bool marks text cut from a longer file.
 */
#include "window/uSetupLogView.h"

#include "common/Json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Placed first whenever only the tail of the file, or text marked as cut, is shown.
const std::string kShortenedNote = "Wyświetlono końcową część dziennika. Pełny zapis pozostaje w pliku.";
// Shown instead of entries when no complete line of the chosen run remains.
const std::string kEmptyView = "Dziennik tej próby jest pusty lub nie zawiera jeszcze pełnych wpisów.";

// One stage log line as the engine writes it (CR LF ended).
std::string LogLine(const std::string& run, const std::string& stage, const std::string& status,
                    const std::string& detail = "", const std::string& time = "2026-10-10T08:15:02.1234567+02:00") {
    // duration_ms is always 0. The default time carries seven fractional digits and an offset, of
    // which the view keeps only 08:15:02.
    Json line = Json::object();
    line["time"] = time;
    line["run"] = run;
    line["stage"] = stage;
    line["status"] = status;
    line["duration_ms"] = 0;
    line["detail"] = detail;
    return WriteJson(line) + "\r\n";
}

// Splits on CR LF; a final piece without it fails the test and is dropped.
std::vector<std::string> ViewLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins gtest's random seed with the test name, so each test writes into
        // its own folder, which TearDown removes.
        folder_ = std::filesystem::temp_directory_path() /
                  ("korvane-logview-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        path_ = folder_ / "KorvaneSETUP-install.log";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void Write(const std::string& content) {
        // Binary mode writes CR LF exactly as given, without newline translation.
        std::ofstream file(path_, std::ios::binary | std::ios::trunc);
        file << content;
    }

    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// Three hundred entries with details go in, and the view keeps the last 250. It opens with the
// note, followed by 500 lines starting at entry 51 (300 − 250 + 1).
TEST_F(LogFile, ThreeHundredLinesShowTheLastTwoHundredFifty) {
    std::string log;
    for (int i = 1; i <= 300; ++i) log += LogLine("run1", "download-KorvaneTCR", "OK", "wpis " + std::to_string(i));
    Write(log);

    const auto view = BuildLogView(path_, "run1");
    const auto lines = ViewLines(view.text);
    ASSERT_EQ(lines.size(), 1 + 250 * 2);  // the note, then each entry with its detail line
    EXPECT_EQ(lines[0], kShortenedNote);
    EXPECT_EQ(lines[1], "08:15:02  OK — Pobieranie KORVANE TCR");
    EXPECT_EQ(lines[2], "    wpis 51");
    EXPECT_EQ(lines.back(), "    wpis 300");
    EXPECT_EQ(view.summary, "");
}

TEST_F(LogFile, WithoutRunTheLastAttemptIsShown) {
    Write(LogLine("a", "installation", "START") + LogLine("a", "database", "ERROR", "pierwsza") +
          LogLine("a", "installation", "INTERRUPTED") + LogLine("b", "installation", "START") +
          LogLine("b", "manifest", "OK") + LogLine("b", "tunnel-http-before-database", "ERROR", "brak odpowiedzi"));

    // Without a run id, only the last attempt, b, appears, and a detail line follows only a
    // non-empty detail. Run a gives its three entries plus one detail, and its summary names the
    // database stage.
    const auto view = BuildLogView(path_, "");
    EXPECT_EQ(ViewLines(view.text), (std::vector<std::string>{
                                        "08:15:02  W toku — Instalacja KORVANE",
                                        "08:15:02  OK — Sprawdzanie wydania KORVANE",
                                        "08:15:02  BŁĄD — Sprawdzanie odpowiedzi serwera przez tunel",
                                        "    brak odpowiedzi",
                                    }));
    EXPECT_EQ(view.summary,
              "Zatrzymano na etapie: Sprawdzanie odpowiedzi serwera przez tunel.\r\n"
              "Nie potwierdzono odpowiedzi serwera centralnego przez WireGuard. Usługa tunelu mogła już wystartować, "
              "ale to nie potwierdza połączenia.");

    // A run id selects its own lines, whatever attempts follow.
    const auto first = BuildLogView(path_, "a");
    EXPECT_EQ(ViewLines(first.text).size(), 4u);
    EXPECT_EQ(first.summary, "Zatrzymano na etapie: Przygotowanie bazy szkolnej.");
}

TEST_F(LogFile, LongFileDropsThePartialFirstLine) {
    // The cut falls inside a long line full of two-byte characters.
    std::string filler;
    while (filler.size() < kLogViewTailBytes + 1000) filler += "ż";
    // Each ż takes two bytes and the filler exceeds kLogViewTailBytes by 1000. The tail therefore
    // starts inside the first line, which is dropped while the note is shown.
    Write(LogLine("r", "manifest", "OK", filler) + LogLine("r", "database", "START") + LogLine("r", "database", "OK"));

    const auto view = BuildLogView(path_, "r");
    EXPECT_EQ(ViewLines(view.text), (std::vector<std::string>{
                                        kShortenedNote,
                                        "08:15:02  W toku — Przygotowanie bazy szkolnej",
                                        "08:15:02  OK — Przygotowanie bazy szkolnej",
                                    }));
}

TEST_F(LogFile, FileOfExactlyTheTailSizeIsShownWhole) {
    std::string log = LogLine("r", "database", "OK");
    const std::string tail = LogLine("r", "shortcuts", "OK");
    // The padding is the tail size minus both lines minus 2 for its own CR LF, so the file is
    // exactly kLogViewTailBytes long. It is read whole, with no note, and the blank padding line
    // yields no entry.
    log += std::string(kLogViewTailBytes - log.size() - tail.size() - 2, ' ') + "\r\n" + tail;
    ASSERT_EQ(log.size(), kLogViewTailBytes);
    Write(log);
    const auto lines = ViewLines(BuildLogView(path_, "").text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "08:15:02  OK — Przygotowanie bazy szkolnej");
}

TEST_F(LogFile, ReadFailuresAreShownAsTheView) {
    // A missing file and a folder both become a message in the text rather than an error.
    const auto missing = BuildLogView(folder_ / "missing.log", "");
    EXPECT_EQ(missing.text, "Nie udało się odczytać dziennika: Nie można otworzyć pliku " +
                                (folder_ / "missing.log").string() + ".");
    EXPECT_EQ(missing.summary, "");

    const auto folder = BuildLogView(folder_, "");
    EXPECT_EQ(folder.text.rfind("Nie udało się odczytać dziennika: ", 0), 0u) << folder.text;
}

TEST(LogView, NoPathGivesNothing) {
    const auto view = BuildLogView({}, "run");
    EXPECT_EQ(view.text, "");
    EXPECT_EQ(view.summary, "");
}

TEST(LogView, EntriesAndStatusWords) {
    // An unknown status word is shown as given. The time column takes eight characters from
    // position 11, so "08:15" leaves it empty, and ł counts as a single character.
    const std::string log =
        LogLine("r", "installation", "START", "Rozpoczecie") + LogLine("r", "school-key", "INTERRUPTED") +
        LogLine("r", "disk-space", "INFO", "wolne 10 GB") + LogLine("r", "verify-KorvaneSRV", "weird") +
        LogLine("r", "shortcuts", "OK", "", "08:15") + LogLine("r", "manifest", "OK", "", "2026-10-10T2ł:15:02+02");
    EXPECT_EQ(ViewLines(BuildLogViewFromText(log, false, "r").text),
              (std::vector<std::string>{
                  "08:15:02  W toku — Instalacja KORVANE",
                  "    Rozpoczecie",
                  "08:15:02  PRZERWANO — Sprawdzanie dostępu do szkoły",
                  "08:15:02  INFO — Sprawdzanie wolnego miejsca",
                  "    wolne 10 GB",
                  "08:15:02  weird — Sprawdzanie KORVANE SRV",
                  "  OK — Tworzenie skrótów do programów",  // a time too short shows nothing
                  "2ł:15:02  OK — Sprawdzanie wydania KORVANE",  // characters, not bytes
              }));
}

TEST(LogView, IncompleteAndForeignLinesAreSkipped) {
    const std::string log = "not json\r\n[1,2]\r\n" + LogLine("r", "", "OK") + LogLine("r", "database", "") +
                            R"({"run":"r","stage":5,"status":"OK"})" "\n" +
                            LogLine("other", "database", "ERROR") + "\r\n" +
                            R"({"run":"r","stage":"database","status":"OK"})";  // last line without CR LF
    // Only the final line yields an entry, even without CR LF. The others are not JSON objects,
    // lack a usable stage or status, or belong to another run.
    const auto view = BuildLogViewFromText(log, false, "r");
    EXPECT_EQ(ViewLines(view.text), (std::vector<std::string>{"  OK — Przygotowanie bazy szkolnej"}));
    EXPECT_EQ(view.summary, "");

    EXPECT_EQ(BuildLogViewFromText("", false, "").text, kEmptyView);
    EXPECT_EQ(BuildLogViewFromText("garbage\r\n", true, "").text, kEmptyView);
    EXPECT_EQ(BuildLogViewFromText(LogLine("x", "database", "OK"), false, "r").text, kEmptyView);
}

TEST(LogView, SummaryComesFromTheFirstErrorOutsideCleanup) {
    // cleanup-staging is passed over, and database is the first other ERROR. A log whose only
    // error is a cleanup error has no summary.
    const std::string log = LogLine("r", "cleanup-staging", "ERROR") + LogLine("r", "database", "ERROR") +
                            LogLine("r", "acceptance-vps", "ERROR");
    EXPECT_EQ(BuildLogViewFromText(log, false, "r").summary, "Zatrzymano na etapie: Przygotowanie bazy szkolnej.");
    EXPECT_EQ(BuildLogViewFromText(LogLine("r", "cleanup-restore", "ERROR"), false, "r").summary, "");
}

TEST(LogView, DamagedTextStillShows) {
    // Invalid UTF-8 in a detail becomes U+FFFD instead of hiding the line.
    std::string log = LogLine("r", "database", "ERROR", "zle@bajty");
    // The bytes C3 28 are not valid UTF-8: C3 becomes U+FFFD (EF BF BD) and the ( stays.
    log.replace(log.find('@'), 1, "\xC3\x28");
    const auto lines = ViewLines(BuildLogViewFromText(log, false, "r").text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "    zle\xEF\xBF\xBD(bajty");
}

TEST(LogView, ShortenedTailWithFewLinesStillCarriesTheNote) {
    const std::string log = "partial line\r\n" + LogLine("r", "database", "OK");
    // The cut flag drops the first line, and a single remaining entry still gets the note.
    EXPECT_EQ(ViewLines(BuildLogViewFromText(log, true, "r").text),
              (std::vector<std::string>{kShortenedNote, "08:15:02  OK — Przygotowanie bazy szkolnej"}));
    // The first line is dropped even when it is complete: it may have been cut.
    EXPECT_EQ(BuildLogViewFromText(LogLine("r", "database", "OK"), true, "r").text, kEmptyView);
}

}  // namespace
}  // namespace korvane
