/*
 * Tests desktop entry files and the placement of program links. Entries are formatted and parsed
 * so that program, arguments and paths round-trip exactly; control characters are refused, and
 * text that cannot be read exactly parses to nothing. Setting the links writes them to common
 * folders for programs under the test root and to the user's folders for programs under local app
 * data. An existing link is rewritten only when it names our program without arguments. Legacy
 * teacher links are redirected, old labels pointing at our programs are removed, and a missing
 * program file or folder fails before anything is written.
 */
#include "ModulesTestSupport.h"
#include "ProfilesTestSupport.h"
#include "common/Errors.h"
#include "modules/Profiles/KorvaneDesktopEntry.h"
#include "modules/Profiles/KorvaneShortcuts.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Exact refusal texts for an existing link that points elsewhere and for one with extra arguments.
constexpr const char* kForeign = "Istniejacy skrot KORVANE wskazuje inna instalacje. Zachowano skrot.";
constexpr const char* kArguments = "Istniejacy skrot KORVANE ma niestandardowe argumenty. Zachowano skrot.";

TEST(DesktopEntry, WrittenAndReadBackExactly) {
    const std::vector<std::string> programs = {
        "/opt/KORVANE/KorvaneTCR/KorvaneTCR.exe",
        "/opt/Program Files/KORVANE/KorvaneTCR.exe",
        "/opt/a\"b`c$d\\e%f/KorvaneTCR.exe",
        " /lead and trail/ ",
        "/zażółć/KorvaneTCR.exe",
    };
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        // Each program string, with quotes, backtick, dollar, backslash, percent, edge spaces or
        // non-ASCII letters, must come back equal after format then parse, along with arguments
        // holding a space and a percent sign.
        DesktopEntry entry{"KORVANE TCR", "KORVANE TCR", program, {"-panel", "a b", "100%"}, "/opt/x y", program};
        EXPECT_EQ(ParseDesktopEntry(FormatDesktopEntry(entry)), entry);
    }
}

TEST(DesktopEntry, ControlCharactersAreNeverWritten) {
    // A newline would let the program text start a new key line such as a second Exec, so
    // formatting throws rather than writing it; CR and tab are refused alike.
    for (const std::string& program : {std::string("/opt/a\nExec=/bin/sh"), std::string("/opt/a\rb"), std::string("/opt/\tb")}) {
        DesktopEntry entry{"KORVANE TCR", "KORVANE TCR", program, {}, "/opt", "/opt"};
        EXPECT_THROW(FormatDesktopEntry(entry), SetupError);
    }
}

// What another program or a person wrote is read as it stands or not at all.
TEST(DesktopEntry, EntriesWeCannotReadExactlyAreNotOurs) {
    // Accepted: a plain Exec, one whose field code is kept as an argument, and a quoted path with
    // spaces. Refused: a type other than Application, no Exec, an unclosed quote, an unknown
    // backslash escape inside quotes, a bare quote inside a word, and a different group name.
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> words;  // program and arguments
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/opt/K/KorvaneBRD.exe\n", std::vector<std::string>{"/opt/K/KorvaneBRD.exe"}},
        {"[Desktop Entry]\nType=Application\nExec=/opt/K/KorvaneBRD.exe %U\n",
         std::vector<std::string>{"/opt/K/KorvaneBRD.exe", "%U"}},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/K/Korvane BRD.exe\" -panel\n",
         std::vector<std::string>{"/opt/K/Korvane BRD.exe", "-panel"}},
        {"[Desktop Entry]\nType=Link\nExec=/opt/K/KorvaneBRD.exe\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/K/KorvaneBRD.exe\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/K/\\q.exe\"\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\nExec=/opt/K/a\"b.exe\n", std::nullopt},
        {"[Other]\nType=Application\nExec=/opt/K/KorvaneBRD.exe\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<DesktopEntry> entry = ParseDesktopEntry(c.text);
        ASSERT_EQ(entry.has_value(), c.words.has_value());
        if (!entry) continue;
        // Program and arguments are joined into one word list to compare with the case.
        std::vector<std::string> words{entry->program};
        words.insert(words.end(), entry->arguments.begin(), entry->arguments.end());
        EXPECT_EQ(words, *c.words);
    }
}

class Shortcuts : public test::ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        // folders_ is a copy taken once, so a test that later clears engine.folders still checks
        // the original paths.
        folders_ = Engine().folders;
    }
    fs::path Exe(std::string_view app, const fs::path& root = {}) const {
        // Programs live at <root>/<app>/<app>.exe, with root defaulting to Root().
        return (root.empty() ? Root() : root) / std::string(app) / (std::string(app) + ".exe");
    }
    void Install(std::string_view app, const fs::path& root = {}) const {
        fs::create_directories(Exe(app, root).parent_path());
        test::WriteAll(Exe(app, root), "program");
    }
    fs::path Link(const fs::path& folder, std::string_view label) const {
        return folder / (std::string(label) + ".desktop");
    }
    void PutLink(const fs::path& file, const fs::path& program, std::vector<std::string> arguments = {}) const {
        fs::create_directories(file.parent_path());
        // Writes the link through the code under test with placeholder name and paths; only
        // program and arguments matter to the ownership checks.
        WriteDesktopEntry(file, {"x", "x", program.string(), std::move(arguments), "/", "/"});
    }
    std::optional<DesktopEntry> ReadLink(const fs::path& file) const {
        // nullopt both for a missing file and for one that does not parse.
        if (!fs::exists(file)) return std::nullopt;
        return ParseDesktopEntry(test::ReadAll(file));
    }
    fs::path Menu() const { return folders_.commonStartMenu / "KORVANE"; }

    platform::KnownFolders folders_;
};

TEST_F(Shortcuts, MachineProgramsGetCommonLinks) {
    Install("KorvaneBRD");
    Install("KorvaneOffice");
    test::WriteAll(Root() / "KorvaneOffice" / "KorvaneOffice.ico", "icon");
    // BRD is listed twice and written once, and the server gets no link, so the menu holds exactly
    // two entries. The office program is labelled KORVANE ADM and takes the .ico beside it as its
    // icon, while BRD has none and uses the program itself.
    SetSetupShortcuts(Engine(), Root(), {"KorvaneBRD", "KorvaneOffice", "KorvaneBRD", "KorvaneSRV"});

    const DesktopEntry brd{"KORVANE BRD", "KORVANE BRD", Exe("KorvaneBRD").string(), {},
                           Exe("KorvaneBRD").parent_path().string(), Exe("KorvaneBRD").string()};
    EXPECT_EQ(ReadLink(Link(folders_.commonDesktop, "KORVANE BRD")), brd);
    EXPECT_EQ(ReadLink(Link(Menu(), "KORVANE BRD")), brd);
    const std::optional<DesktopEntry> office = ReadLink(Link(folders_.commonDesktop, "KORVANE ADM"));
    ASSERT_TRUE(office);
    EXPECT_EQ(office->program, Exe("KorvaneOffice").string());
    EXPECT_EQ(office->icon, (Root() / "KorvaneOffice" / "KorvaneOffice.ico").string());
    // Nothing lands in the user's own folders, and the server has no link.
    EXPECT_FALSE(fs::exists(folders_.desktop));
    EXPECT_EQ(std::distance(fs::directory_iterator(Menu()), fs::directory_iterator()), 2);
}

TEST_F(Shortcuts, PerUserProgramsGetTheUsersLinks) {
    // A root under local app data switches to the user's desktop and menu, and the common desktop
    // is never created.
    const fs::path root = folders_.localAppData / "KORVANE";
    Install("KorvaneTCR", root);
    SetSetupShortcuts(Engine(), root, {"KorvaneTCR"});
    EXPECT_EQ(ReadLink(Link(folders_.desktop, "KORVANE TCR"))->program, Exe("KorvaneTCR", root).string());
    EXPECT_EQ(ReadLink(Link(folders_.startMenu / "KORVANE", "KORVANE TCR"))->program, Exe("KorvaneTCR", root).string());
    EXPECT_FALSE(fs::exists(folders_.commonDesktop));
}

// An existing link is rewritten only when it is plainly ours.
TEST_F(Shortcuts, ExistingLinksOwnership) {
    struct Case {
        const char* name;
        const char* app;
        std::function<void(const fs::path& link)> put;
        const char* refusal;  // nullptr: rewritten
    } cases[] = {
        {"our own link", "KorvaneBRD", [&](const fs::path& l) { PutLink(l, Exe("KorvaneBRD")); }, nullptr},
        {"another installation's program", "KorvaneBRD",
         [&](const fs::path& l) { PutLink(l, "/opt/other/KorvaneBRD.exe"); }, kForeign},
        {"our program with arguments", "KorvaneBRD", [&](const fs::path& l) { PutLink(l, Exe("KorvaneBRD"), {"-x"}); },
         kArguments},
        {"our program with a field code", "KorvaneBRD",
         [&](const fs::path& l) {
             // A field code such as %U counts as arguments, so this link is refused like one with
             // -x.
             test::WriteAll(l, "[Desktop Entry]\nType=Application\nExec=" + Exe("KorvaneBRD").string() + " %U\n");
         },
         kArguments},
        {"-panel is SAL's alone", "KorvaneBRD", [&](const fs::path& l) { PutLink(l, Exe("KorvaneBRD"), {"-panel"}); },
         kArguments},
        {"the legacy teacher program without arguments", "KorvaneTCR",
         [&](const fs::path& l) { PutLink(l, Exe("KorvaneADM")); }, nullptr},
        {"the legacy teacher program with arguments", "KorvaneTCR",
         [&](const fs::path& l) { PutLink(l, Exe("KorvaneADM"), {"-x"}); }, kForeign},
        {"a link in place of the file", "KorvaneBRD",
         [&](const fs::path& l) {
             // A symbolic link is refused even though its target names our own program.
             PutLink(System() / "target.desktop", Exe("KorvaneBRD"));
             fs::create_symlink(System() / "target.desktop", l);
         },
         kForeign},
        {"a file that is no desktop entry", "KorvaneBRD", [&](const fs::path& l) { test::WriteAll(l, "\x7f" "ELF"); },
         kForeign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty system folder and installs both the app and the legacy
        // ADM program, so a TCR link pointing at ADM names a real file.
        fs::remove_all(System());
        fs::create_directories(System());
        Install(c.app);
        Install("KorvaneADM");
        const fs::path link = Link(Menu(), GetSetupShortcutLabel(c.app));
        fs::create_directories(Menu());
        c.put(link);
        // A symlink's content is not compared, so before stays empty for it.
        const std::string before = fs::is_symlink(link) ? "" : test::ReadAll(link);
        try {
            SetSetupShortcuts(Engine(), Root(), {c.app});
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            EXPECT_EQ(ReadLink(link)->program, Exe(c.app).string());
            EXPECT_TRUE(ReadLink(link)->arguments.empty());
        } catch (const SetupError& error) {
            ASSERT_NE(c.refusal, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.refusal);
            if (!fs::is_symlink(link)) {
                EXPECT_EQ(test::ReadAll(link), before);
            }
            // Judged before anything was written: the desktop has no link either.
            EXPECT_FALSE(fs::exists(Link(folders_.commonDesktop, GetSetupShortcutLabel(c.app))));
        }
    }
}

// The teacher program took over from the legacy ADM: its link is redirected
// and the old labels that point at our programs go, others stay.
TEST_F(Shortcuts, LegacyTeacherLinksAreRedirectedAndOldLabelsRemoved) {
    // Kept: a TCR label pointing at another installation and an ADM label with arguments of its
    // own. Removed: the old menu and user labels and the teacher-workshop label, all pointing at
    // our programs.
    Install("KorvaneADM");
    Install("KorvaneTCR");
    PutLink(Link(Menu(), "KORVANE TCR"), Exe("KorvaneADM"));
    PutLink(Link(Menu(), "KorvaneADM"), Exe("KorvaneADM"));
    PutLink(Link(folders_.desktop, "KORVANE TCR - Warsztat nauczyciela"), Exe("KorvaneTCR"));
    PutLink(Link(folders_.startMenu / "KORVANE", "KorvaneTCR"), Exe("KorvaneADM"));
    PutLink(Link(folders_.commonDesktop, "KorvaneTCR"), "/opt/elsewhere/KorvaneTCR.exe");
    PutLink(Link(folders_.commonDesktop, "KorvaneADM"), Exe("KorvaneADM"), {"-x"});

    // A remaining legacy package never makes a link of its own.
    SetSetupShortcuts(Engine(), Root(), {"KorvaneADM"});

    // Asking only for ADM still yields TCR links in the menu and on the common desktop, pointing
    // at the TCR program.
    EXPECT_EQ(ReadLink(Link(Menu(), "KORVANE TCR"))->program, Exe("KorvaneTCR").string());
    EXPECT_EQ(ReadLink(Link(folders_.commonDesktop, "KORVANE TCR"))->program, Exe("KorvaneTCR").string());
    EXPECT_FALSE(fs::exists(Link(Menu(), "KorvaneADM")));
    EXPECT_FALSE(fs::exists(Link(folders_.desktop, "KORVANE TCR - Warsztat nauczyciela")));
    EXPECT_FALSE(fs::exists(Link(folders_.startMenu / "KORVANE", "KorvaneTCR")));
    EXPECT_TRUE(fs::exists(Link(folders_.commonDesktop, "KorvaneTCR"))) << "another installation's";
    EXPECT_TRUE(fs::exists(Link(folders_.commonDesktop, "KorvaneADM"))) << "arguments of its own";
}

TEST_F(Shortcuts, OfficeOldLabelsInBothSpellings) {
    Install("KorvaneOffice");
    // The ASCII and UTF-8 spellings of the old office label are both removed, together with the
    // bare program-name label.
    for (const char* label : {"KORVANE ADM - Administracja szkoly", "KORVANE ADM - Administracja szko\xC5\x82y", "KorvaneOffice"}) {
        PutLink(Link(folders_.desktop, label), Exe("KorvaneOffice"));
    }
    SetSetupShortcuts(Engine(), Root(), {"KorvaneOffice"});
    EXPECT_FALSE(fs::exists(folders_.desktop / "KORVANE ADM - Administracja szkoly.desktop"));
    EXPECT_FALSE(fs::exists(folders_.desktop / "KORVANE ADM - Administracja szko\xC5\x82y.desktop"));
    EXPECT_FALSE(fs::exists(folders_.desktop / "KorvaneOffice.desktop"));
}

// SAL starts with "-panel" from the menu and the desktop, plainly at start-up.
TEST_F(Shortcuts, SalLinksCarryThePanelSwitchExceptAtStartup) {
    Install("KorvaneSAL");
    PutLink(Link(folders_.commonDesktop, "KORVANE SAL"), Exe("KorvaneSAL"), {"-panel"});
    PutLink(Link(folders_.commonStartup, "KORVANE SAL"), Exe("KorvaneSAL"), {"-panel"});
    // The existing startup link with -panel is rewritten without it, while the desktop and menu
    // links keep -panel.
    SetSetupShortcuts(Engine(), Root(), {"KorvaneSAL"});
    EXPECT_EQ(ReadLink(Link(folders_.commonDesktop, "KORVANE SAL"))->arguments, std::vector<std::string>{"-panel"});
    EXPECT_EQ(ReadLink(Link(Menu(), "KORVANE SAL"))->arguments, std::vector<std::string>{"-panel"});
    EXPECT_TRUE(ReadLink(Link(folders_.commonStartup, "KORVANE SAL"))->arguments.empty());
}

TEST_F(Shortcuts, RefusedBeforeAnyLink) {
    Install("KorvaneBRD");
    try {
        // A requested program without its file fails with the program's name before any link is
        // written.
        SetSetupShortcuts(Engine(), Root(), {"KorvaneTMS"});
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Brak pliku zainstalowanego programu: KorvaneTMS");
    }
    KorvaneEngine& engine = Engine();
    // With the common start menu cleared the call fails before writing, so the common desktop is
    // still absent afterwards.
    engine.folders.commonStartMenu.clear();
    try {
        SetSetupShortcuts(engine, Root(), {"KorvaneBRD"});
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nie znaleziono pulpitu lub menu Start.");
    }
    EXPECT_FALSE(fs::exists(folders_.commonDesktop));
    // The server has no label at all, so asking for one throws.
    EXPECT_THROW(GetSetupShortcutLabel("KorvaneSRV"), SetupError);
}

}  // namespace
}  // namespace korvane
