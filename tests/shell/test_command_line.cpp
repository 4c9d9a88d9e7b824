// The command line of installation without a window: what it accepts, the
// Polish sentence for what it does not, the questions each operation reads,
// the exit codes scripts rely on, and the stage lines.
#include "shell/uKorvaneCommandLine.h"

#include "common/Errors.h"
#include "common/Json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One accepted command line and the request it must produce. components is the joined text from
// Components(): the named programs, or an @-marker for sync, upgrade and restore. mode is what
// CredentialMode returns.
struct Accepted {
    const char* name;
    std::vector<std::string> args;
    CommandLineOperation operation;
    std::string components;
    std::string channel;
    // 0 means no --replace-server was given; the largest value accepted is the int64 maximum.
    std::int64_t replaceServer;
    bool closePrograms;
    // In the table, a plain server gives "first", a server with --replace-server gives "restore",
    // and every other operation gives "teacher".
    std::string_view mode;
};

class AcceptedCommandLines : public testing::TestWithParam<Accepted> {};

// Each row must parse, match every request field and the credential mode, and leave help off.
TEST_P(AcceptedCommandLines, BuildTheRequestOfTheOperation) {
    const Accepted& c = GetParam();
    const auto parsed = ParseCommandLine(c.args);
    // ASSERT ends the row on a refusal, so Value() is never read from an error, and the refusal
    // message is printed.
    ASSERT_TRUE(parsed.Ok()) << parsed.Error().message;
    const CommandLineRequest& request = parsed.Value();
    EXPECT_EQ(request.operation, c.operation);
    EXPECT_EQ(request.Components(), c.components);
    EXPECT_EQ(request.channel, c.channel);
    EXPECT_EQ(request.replaceServer, c.replaceServer);
    EXPECT_EQ(request.closePrograms, c.closePrograms);
    EXPECT_FALSE(request.help);
    EXPECT_EQ(CredentialMode(request), c.mode);
}

// Row names become test names. Program names given in several arguments are joined in their given
// order even when --channel sits between them. 9223372036854775807 is accepted here, while one
// more is refused among the refused lines. Restore names programs yet reports "@restore" as its
// components.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedCommandLines,
    testing::Values(
        Accepted{"Server", {"--install-server"}, CommandLineOperation::SchoolServer, "", "", 0, false, "first"},
        Accepted{"ServerOnBetaClosingPrograms",
                 {"--install-server", "--channel=beta", "--close-programs"},
                 CommandLineOperation::SchoolServer, "", "beta", 0, true, "first"},
        Accepted{"ServerRecovery", {"--install-server", "--replace-server=9223372036854775807"},
                 CommandLineOperation::SchoolServer, "", "", 9223372036854775807LL, false, "restore"},
        Accepted{"ProgramsAsOneList", {"--install-programs", "KorvaneTCR,KorvaneBRD"},
                 CommandLineOperation::Workstation, "KorvaneTCR,KorvaneBRD", "", 0, false, "teacher"},
        Accepted{"ProgramsAsSeveralArgumentsInTheirOrder",
                 {"--install-programs", "KorvaneSAL", "--channel=stable", "KorvaneADM,KorvaneTMS"},
                 CommandLineOperation::Workstation, "KorvaneSAL,KorvaneADM,KorvaneTMS", "stable", 0, false, "teacher"},
        Accepted{"Sync", {"--sync-programs"}, CommandLineOperation::SyncPrograms, "@sync-programs", "", 0, false,
                 "teacher"},
        Accepted{"UpgradeKeepingAReturnPoint", {"--upgrade-school", "--keep-return-point=yes", "--close-programs"},
                 CommandLineOperation::UpgradeSchool, "@upgrade", "", 0, true, "teacher"},
        Accepted{"UpgradeWithoutANewPoint", {"--upgrade-school", "--keep-return-point=no"},
                 CommandLineOperation::UpgradeSchool, "@upgrade", "", 0, false, "teacher"},
        Accepted{"UpgradeAbandoned", {"--upgrade-school", "--abandon-upgrade"}, CommandLineOperation::UpgradeSchool,
                 "@upgrade", "", 0, false, "teacher"},
        Accepted{"RestorePrograms", {"--restore", "KorvaneSRV,KorvaneOffice"}, CommandLineOperation::Restore,
                 "@restore", "", 0, false, "teacher"},
        Accepted{"RestoreWithTheDatabase", {"--restore", "KorvaneSRV", "--with-database", "--confirm-data-loss"},
                 CommandLineOperation::Restore, "@restore", "", 0, false, "teacher"}),
    [](const auto& info) { return info.param.name; });

// Without --channel the run takes the installer's own channel as the window
// does (built-in resource, then the INI file beside it); --channel wins; a
// sync always follows the school's release.
TEST(CommandLine, ChannelIsTheInstallersOwnUnlessGiven) {
    // resource is the channel built into the installer and ini is the text of the INI file;
    // nullopt means that source is absent.
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> resource, ini;
        std::string channel;
    };
    // With neither source the channel is "stable". In the third row the resource says stable but
    // the INI says beta, and beta wins. A sync gives "stable" even when both sources say beta.
    const Row rows[] = {
        {{"--install-server"}, std::nullopt, std::nullopt, "stable"},
        {{"--install-server"}, "beta", std::nullopt, "beta"},
        {{"--install-programs", "KorvaneTCR"}, "stable", "[updates]\nchannel=beta\n", "beta"},
        {{"--install-server", "--channel=stable"}, "beta", std::nullopt, "stable"},
        {{"--install-programs", "KorvaneTCR", "--channel=beta"}, "stable", "[updates]\nchannel=stable\n", "beta"},
        {{"--sync-programs"}, "beta", "[updates]\nchannel=beta\n", "stable"},
    };
    for (const auto& row : rows) {
        const auto parsed = ParseCommandLine(row.args);
        ASSERT_TRUE(parsed.Ok()) << parsed.Error().message;
        // args[0] in the failure text names the operation of the failing row.
        EXPECT_EQ(CommandLineChannel(parsed.Value(), {row.resource, row.ini}), row.channel) << row.args[0];
    }
    // A broken built-in channel is the installer's fault, not the person's.
    EXPECT_THROW(CommandLineChannel(ParseCommandLine({"--install-server"}).Value(), {"nightly", std::nullopt}),
                 SetupError);
}

// One refused command line and the exact Polish message expected for it.
struct Refused {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

class RefusedCommandLines : public testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLines, SayWhatIsWrongInPolish) {
    const auto parsed = ParseCommandLine(GetParam().args);
    ASSERT_FALSE(parsed.Ok());
    EXPECT_EQ(parsed.Error().message, GetParam().message);
}

// Names and channels are matched by exact case, so "korvanetcr" and "Stable" are refused.
// --replace-server must be a positive decimal that fits int64: 0, "12a" and 9223372036854775808
// are refused. A repeated program is caught even across separate arguments. An option that belongs
// to another operation is refused instead of being ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLines,
    testing::Values(
        Refused{"UnknownOption", {"--install-server", "--force"}, "Nieznana opcja: --force."},
        // A secret must never be given on the command line: no option takes one.
        Refused{"KeyAsOption", {"--install-server", "--code=KORVANE"}, "Nieznana opcja: --code=KORVANE."},
        // A stray argument may be a pasted key: only its position is named.
        Refused{"ServerWithAName", {"--install-server", "KorvaneTCR"},
                "Nieoczekiwany argument nr 2 (dane dostępu podaje się tylko na standardowym wejściu)."},
        Refused{"PastedKeyAfterAnOption", {"--sync-programs", "ABCDE-12345-FGHIJ-67890-KLMNO"},
                "Nieoczekiwany argument nr 2 (dane dostępu podaje się tylko na standardowym wejściu)."},
        Refused{"NoProgramNames", {"--install-programs"},
                "Podaj programy do zainstalowania, np. --install-programs KorvaneTCR,KorvaneBRD."},
        Refused{"OnlyOptionsNoNames", {"--install-programs", "--close-programs"},
                "Podaj programy do zainstalowania, np. --install-programs KorvaneTCR,KorvaneBRD."},
        Refused{"ServerProgramIsNoWorkstationProgram", {"--install-programs", "KorvaneSRV"},
                "Nieznany program stanowiska: KorvaneSRV. Wybierz spośród: KorvaneADM, KorvaneTCR, KorvaneOffice, "
                "KorvaneDIR, KorvaneLIB, KorvaneBRD, KorvaneTMS, KorvaneSAL."},
        Refused{"NameInOtherCase", {"--install-programs", "korvanetcr"},
                "Nieznany program stanowiska: korvanetcr. Wybierz spośród: KorvaneADM, KorvaneTCR, KorvaneOffice, "
                "KorvaneDIR, KorvaneLIB, KorvaneBRD, KorvaneTMS, KorvaneSAL."},
        Refused{"EmptyNameInList", {"--install-programs", "KorvaneTCR,,KorvaneBRD"},
                "Pusta nazwa programu na liście: KorvaneTCR,,KorvaneBRD."},
        Refused{"TrailingComma", {"--install-programs", "KorvaneTCR,"}, "Pusta nazwa programu na liście: KorvaneTCR,."},
        Refused{"SameProgramTwice", {"--install-programs", "KorvaneTCR", "KorvaneBRD,KorvaneTCR"},
                "Program podano więcej niż raz: KorvaneTCR."},
        Refused{"ChannelInCapitals", {"--install-server", "--channel=Stable"}, "Nieznany kanał wydania."},
        Refused{"EmptyChannel", {"--install-programs", "KorvaneTCR", "--channel="}, "Nieznany kanał wydania."},
        Refused{"ReplaceZero", {"--install-server", "--replace-server=0"},
                "Nieprawidłowy identyfikator serwera do odtworzenia: 0."},
        Refused{"ReplaceNotANumber", {"--install-server", "--replace-server=12a"},
                "Nieprawidłowy identyfikator serwera do odtworzenia: 12a."},
        Refused{"ReplaceBeyond64Bits", {"--install-server", "--replace-server=9223372036854775808"},
                "Nieprawidłowy identyfikator serwera do odtworzenia: 9223372036854775808."},
        Refused{"ReplaceForPrograms", {"--install-programs", "KorvaneTCR", "--replace-server=5"},
                "Opcja --replace-server dotyczy tylko instalacji serwera szkoły."},
        Refused{"ChannelForSync", {"--sync-programs", "--channel=beta"},
                "Synchronizacja programów zawsze używa wydania szkoły; opcja --channel jej nie dotyczy."},
        Refused{"CloseForSync", {"--sync-programs", "--close-programs"},
                "Opcja --close-programs nie dotyczy synchronizacji: uruchomione programy zostają zaktualizowane "
                "przy następnej synchronizacji."},
        // Whether a snapshot is made is never decided by a default.
        Refused{"UpgradeWithoutTheReturnPointAnswer", {"--upgrade-school"},
                "Podaj --keep-return-point=yes albo --keep-return-point=no: czy obecna wersja ma zostać sprawdzonym "
                "punktem powrotu (yes: przed aktualizacją powstaje kopia programów, konfiguracji i bazy szkoły)."},
        Refused{"UpgradeWithAnotherAnswer", {"--upgrade-school", "--keep-return-point=tak"},
                "Opcja --keep-return-point przyjmuje yes albo no."},
        Refused{"ReturnPointForPrograms", {"--install-programs", "KorvaneTCR", "--keep-return-point=yes"},
                "Opcja --keep-return-point dotyczy tylko aktualizacji szkoły."},
        Refused{"ChannelForUpgrade", {"--upgrade-school", "--keep-return-point=yes", "--channel=beta"},
                "Aktualizacja i przywracanie zawsze używają kanału szkoły; opcja --channel ich nie dotyczy."},
        Refused{"RestoreWithoutPrograms", {"--restore", "--with-database", "--confirm-data-loss"},
                "Podaj programy do przywrócenia z punktu powrotu, np. --restore KorvaneSRV,KorvaneOffice."},
        Refused{"DatabaseWithoutConsent", {"--restore", "KorvaneSRV", "--with-database"},
                "Odtworzenie bazy szkoły usuwa zapisy późniejsze niż punkt powrotu: podaj razem --with-database i "
                "--confirm-data-loss."},
        Refused{"ConsentWithoutDatabase", {"--restore", "KorvaneSRV", "--confirm-data-loss"},
                "Odtworzenie bazy szkoły usuwa zapisy późniejsze niż punkt powrotu: podaj razem --with-database i "
                "--confirm-data-loss."},
        Refused{"RestoreUnknownProgram", {"--restore", "KorvaneONX"}, "Nieznany program do przywrócenia: KorvaneONX."},
        Refused{"DatabaseForUpgrade", {"--upgrade-school", "--keep-return-point=yes", "--with-database"},
                "Opcja --with-database dotyczy tylko przywracania."},
        Refused{"AbandonWithAReturnPointAnswer", {"--upgrade-school", "--abandon-upgrade", "--keep-return-point=no"},
                "Porzucenie aktualizacji nie tworzy punktu powrotu: pomiń --keep-return-point."},
        Refused{"AbandonForRestore", {"--restore", "KorvaneSRV", "--abandon-upgrade"},
                "Opcja --abandon-upgrade dotyczy tylko aktualizacji szkoły."},
        Refused{"NotOurSwitch", {"--http-worker"}, "Nieznane polecenie instalatora."}),
    [](const auto& info) { return info.param.name; });

// Help is accepted even where the operation alone would be refused for lacking names; "-h" counts
// the same as "--help".
TEST(CommandLine, HelpRunsNothingEvenWithoutProgramNames) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--install-programs", "--help"}, {"--help"}, {"-h"}}) {
        const auto parsed = ParseCommandLine(args);
        ASSERT_TRUE(parsed.Ok()) << args.back();
        EXPECT_TRUE(parsed.Value().help);
    }
    // The usage text must at least mention --install-programs.
    EXPECT_NE(CommandLineUsage().find("--install-programs"), std::string_view::npos);
}

// A key the run would refuse for its form is refused before anything runs
// (exit 2): a workstation or a sync takes only a school key, a server also
// an administrator's recovery code.
TEST(CommandLine, TheKeysFormIsCheckedBeforeTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string key;
        std::string refusal;  // empty: accepted
    };
    // Lower case, a space and mixed dashes still pass the form check; the key holds 25 letters and
    // digits, five groups of five.
    const std::string schoolKey = "abcde-12345 FGHIJ-67890-KLMNO";
    // Forty letters stand for an administrator's recovery code, which only a server installation
    // accepts.
    const std::string recovery(40, 'A');
    // The sync key has 24 letters and digits, one short of the school key, and is refused.
    const Case cases[] = {
        {{"--install-server"}, schoolKey, ""},
        {{"--install-server"}, recovery, ""},
        {{"--install-server"}, "KOD", "Wklej klucz z listy programow szkoly lub kod administratora do odtworzenia."},
        {{"--install-programs", "KorvaneTCR"}, schoolKey, ""},
        {{"--install-programs", "KorvaneTCR"}, recovery, "Wklej staly klucz z listy programow szkoly."},
        {{"--sync-programs"}, "ABCDE12345FGHIJ67890KLMN", "Wklej staly klucz z listy programow szkoly."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.key);
        const auto checked = CheckCommandLineKey(ParseCommandLine(c.args).Value(), SecretText::Copy(c.key));
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.Ok());
        } else {
            ASSERT_FALSE(checked.Ok());
            EXPECT_EQ(checked.Error().message, c.refusal);
            // A refusal must report retry state "not_started", and its message must never contain
            // the key that was typed.
            EXPECT_EQ(checked.Error().retryState, "not_started");
            EXPECT_EQ(checked.Error().message.find(c.key), std::string::npos);
        }
    }
}

TEST(CommandLine, AsksTheKeyFirstThenTheCredentialsOfTheOperation) {
    // Collects the member name of each question in the order the questions are asked.
    const auto labels = [](const std::vector<std::string>& args) {
        std::vector<std::string_view> found;
        for (const auto& q : CredentialQuestions(ParseCommandLine(args).Value())) found.push_back(q.member);
        return found;
    };
    // A server asks email and PIN after the key, and a recovery server asks the same; workstation
    // and sync ask login and password.
    EXPECT_THAT(labels({"--install-server"}), ElementsAre("code", "email", "pin"));
    EXPECT_THAT(labels({"--install-server", "--replace-server=3"}), ElementsAre("code", "email", "pin"));
    EXPECT_THAT(labels({"--install-programs", "KorvaneTCR"}), ElementsAre("code", "login", "password"));
    EXPECT_THAT(labels({"--sync-programs"}), ElementsAre("code", "login", "password"));
    // Upgrade and restore add two members nested under school_upgrade after the login and
    // password.
    EXPECT_THAT(labels({"--upgrade-school", "--keep-return-point=no"}),
                ElementsAre("code", "login", "password", "school_upgrade.rspo", "school_upgrade.password"));
    EXPECT_THAT(labels({"--restore", "KorvaneSRV"}),
                ElementsAre("code", "login", "password", "school_upgrade.rspo", "school_upgrade.password"));
}

// The restore sends what was chosen, in order; the data-loss consent rides
// only with the database.
TEST(CommandLine, TheRestoreChoiceNamesThePointAndThePrograms) {
    // Two program arguments keep their order in components, and "p1" is the point id passed in.
    const auto programs = ParseCommandLine({"--restore", "KorvaneOffice", "KorvaneSRV"}).Value();
    EXPECT_EQ(WriteJson(CommandLineRestoreChoice(programs, "p1")),
              R"({"id":"p1","database":false,"components":["KorvaneOffice","KorvaneSRV"]})");
    const auto database = ParseCommandLine({"--restore", "KorvaneSRV", "--with-database", "--confirm-data-loss"}).Value();
    EXPECT_EQ(WriteJson(CommandLineRestoreChoice(database, "p1")),
              R"({"id":"p1","database":true,"components":["KorvaneSRV"],"confirmed_data_loss":true})");
    // The return point's question has no default.
    EXPECT_EQ(ParseCommandLine({"--upgrade-school", "--keep-return-point=no"}).Value().keepReturnPoint, false);
    // Abandoning is accepted with no return-point answer at all.
    EXPECT_TRUE(ParseCommandLine({"--upgrade-school", "--abandon-upgrade"}).Value().abandonUpgrade);
}

TEST(CommandLine, TrimsKeyAndLoginButTakesSecretsAsTyped) {
    // A server asks code, email and PIN, so index 0 is the key question and index 2 the PIN
    // question.
    const auto questions = CredentialQuestions(ParseCommandLine({"--install-server"}).Value());
    const auto& key = questions[0];
    const auto& pin = questions[2];
    // The key loses its leading spaces and trailing space and tab; the PIN keeps its spaces.
    EXPECT_EQ(CheckCredentialAnswer(key, "  KORVANE-DEMO \t").Value(), "KORVANE-DEMO");
    EXPECT_EQ(CheckCredentialAnswer(pin, " 4829 ").Value(), " 4829 ");
    // A key of only spaces counts as not given once it is trimmed.
    EXPECT_EQ(CheckCredentialAnswer(key, "   ").Error().message, "Nie podano klucza szkoły.");
    EXPECT_EQ(CheckCredentialAnswer(pin, "").Error().message, "Nie podano PIN-u instalatora.");
    // The window's field lengths, counted as it counts them (UTF-16 units).
    EXPECT_TRUE(CheckCredentialAnswer(key, std::string(128, 'K')).Ok());
    EXPECT_EQ(CheckCredentialAnswer(key, std::string(129, 'K')).Error().message,
              "Za długi tekst w polu „Klucz szkoły” (najwyżej 128 znaków).");
    // 128 copies of "ą" are 256 bytes but 128 UTF-16 units, so the answer fits; counting bytes
    // would refuse it.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "ą";  // two bytes, one unit each
    EXPECT_TRUE(CheckCredentialAnswer(pin, wide).Ok());
}

// One run ending and the exit code it must map to.
struct ExitCase {
    const char* name;
    CommandLineRunEnd end;
    int exitCode;
};

class ExitCodes : public testing::TestWithParam<ExitCase> {};

// Every code other than done must also have a non-empty next-step text.
TEST_P(ExitCodes, FollowTheDocumentedTable) {
    EXPECT_EQ(CommandLineExitCode(GetParam().end), GetParam().exitCode);
    if (GetParam().exitCode != kExitDone) {
        EXPECT_FALSE(CommandLineNextStep(GetParam().exitCode).empty());
    }
}

// Order seen in the rows: success gives 0 whatever else is set. Otherwise a worker that never
// started gives 4, even with state "accepted". Then a cancelled question gives 3. After that the
// state decides: not_started 4, not_submitted 5, files_in_use 7, and 6 for any other state,
// including unknown ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodes,
    testing::Values(
        ExitCase{"Installed", {true, false, false, "unknown"}, 0},
        ExitCase{"InstalledAfterACancelledQuestionIsStillInstalled", {true, false, true, "unknown"}, 0},
        ExitCase{"WorkerNotStartedWinsOverItsState", {false, true, false, "accepted"}, 4},
        ExitCase{"NotStartedState", {false, false, false, "not_started"}, 4},
        ExitCase{"CancelledDatabaseQuestion", {false, false, true, "accepted"}, 3},
        ExitCase{"NotSubmitted", {false, false, false, "not_submitted"}, 5},
        ExitCase{"Accepted", {false, false, false, "accepted"}, 6},
        ExitCase{"ConfirmationPending", {false, false, false, "confirmation_pending"}, 6},
        ExitCase{"Unknown", {false, false, false, "unknown"}, 6},
        ExitCase{"AnyOtherStateIsResumable", {false, false, false, "restore_pending"}, 6},
        ExitCase{"FilesInUse", {false, false, false, "files_in_use"}, 7}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLineStages, OneLinePerStageAndStatusNotYetShown) {
    // One object is kept across calls, so it remembers which stage statuses were already printed.
    CommandLineStageLines lines;
    EXPECT_THAT(lines.Take(R"({"stage":"manifest","status":"START","steps":{"manifest":"START"}})"),
                ElementsAre("etap: manifest START"));
    // The same snapshot again, or a file being replaced: nothing.
    EXPECT_THAT(lines.Take(R"({"stage":"manifest","status":"START","steps":{"manifest":"START"}})"), IsEmpty());
    // A cut-off snapshot, as when the file is being rewritten, prints nothing, and the next whole
    // snapshot still reports only what changed.
    EXPECT_THAT(lines.Take("{\"stage\":\"manif"), IsEmpty());
    // Between two polls one stage ended and two more began and ended.
    EXPECT_THAT(lines.Take(R"({"stage":"vps-redeem","status":"START","steps":)"
                           R"({"manifest":"OK","school-key":"OK","vps-redeem":"START"}})"),
                ElementsAre("etap: manifest OK", "etap: school-key OK", "etap: vps-redeem START"));
    // Only vps-redeem changed since the last poll, so only its line appears.
    EXPECT_THAT(lines.Take(R"({"stage":"vps-redeem","status":"ERROR","steps":)"
                           R"({"manifest":"OK","school-key":"OK","vps-redeem":"ERROR"}})"),
                ElementsAre("etap: vps-redeem ERROR"));
}

// The whole installation's stage began first and ends last: it is shown
// after the stages that ended in the same poll, not in its first place.
TEST(CommandLineStages, TheLatestStageOfASnapshotComesLast) {
    CommandLineStageLines lines;
    EXPECT_THAT(lines.Take(R"({"stage":"runtime-KorvaneTCR","status":"START","steps":)"
                           R"({"installation":"START","runtime-KorvaneTCR":"START"}})"),
                ElementsAre("etap: installation START", "etap: runtime-KorvaneTCR START"));
    // installation started first but is the snapshot's own stage, so it prints after the other
    // three, which keep their order in steps.
    EXPECT_THAT(lines.Take(R"({"stage":"installation","status":"OK","steps":{"installation":"OK",)"
                           R"("runtime-KorvaneTCR":"OK","client-KorvaneTCR":"OK","shortcuts":"OK"}})"),
                ElementsAre("etap: runtime-KorvaneTCR OK", "etap: client-KorvaneTCR OK", "etap: shortcuts OK",
                            "etap: installation OK"));
}

TEST(CommandLineStages, PrintsNoForeignText) {
    CommandLineStageLines lines;
    // Only "disk-space OK" survives. The name with an escape and the name with a space are
    // dropped, "DONE" is not a printed status, and 7 is not text. The top-level stage "x" is not
    // in steps and prints nothing.
    EXPECT_THAT(lines.Take(R"({"stage":"x","status":"OK","steps":{)"
                           R"("bad\u001b[2Jname":"OK","spaced name":"OK","download-KorvaneSRV":"DONE",)"
                           R"("verify-KorvaneSRV":7,"disk-space":"OK"}})"),
                ElementsAre("etap: disk-space OK"));
    // An array instead of an object yields no lines.
    EXPECT_THAT(lines.Take(R"(["manifest","OK"])"), IsEmpty());
}

}  // namespace
}  // namespace korvane
