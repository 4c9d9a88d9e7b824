/*
 * Holds the Polish user-facing strings of the setup window as inline constexpr string_views, so
 * every translation unit that includes the header shares one definition and no string is built at
 * run time. The strings come in three shapes: whole messages; prefixes that end in a space, a
 * colon, a dash or an opening quote and expect a value after them; and tails that start with a
 * space, dash, colon, period or closing mark and follow a value. A Lead/Tail pair brackets one
 * inserted value. Multi-line messages carry CR LF inside the literal itself.
 */
#pragma once
// The Polish texts of the setup window, kept out of its rules. Lines of one
// message are joined by CR LF.
#include <string_view>

namespace korvane::texts {

// The two-byte Windows line break, the same sequence embedded in kFinishedCaption and
// kKeepGoodQuestion, so text appended with it breaks lines the same way.
inline constexpr std::string_view kCrLf = "\r\n";

// Captions of the window and its fixed controls.
inline constexpr std::string_view kCaptionPrefix = "KORVANE SETUP ";
// The same word as in kCaptionPrefix, but without that prefix's trailing space, for uses of the
// bare name.
inline constexpr std::string_view kBrand = "KORVANE";
// Joins two phrases with a bullet. This and the other non-ASCII characters here (Polish letters,
// dashes, ellipses, typographic quotes) take several bytes each in a UTF-8 execution charset, so
// size() counts more than the visible characters.
inline constexpr std::string_view kMapCaption = "TWOJA SZKOŁA • MAPA INSTALACJI";
inline constexpr std::string_view kIntroChannelLabel = "Wydanie KORVANE";
inline constexpr std::string_view kAuthGroup = "Logowanie";
inline constexpr std::string_view kCodeLabel = "Klucz szkoły";
// Caption of the check box for restoring an indicated existing server; kConfirmRecovery,
// kRecoverQuestion and kRecoveryNeedsTick all refer to this same choice.
inline constexpr std::string_view kRecoverCheck = "Odtwórz wskazany istniejący serwer";
inline constexpr std::string_view kLaunchButton = "Uruchom program";
inline constexpr std::string_view kOnyxButton = "Przygotuj tablety ONYX";
// The confirmation sentence for the server role; kConfirmRoleFirst asks for the same role in
// matching words.
inline constexpr std::string_view kServerConfirm = "Tak, ten komputer ma pełnić rolę głównego serwera KORVANE.";
inline constexpr std::string_view kCloseButton = "Zakończ instalator";
inline constexpr std::string_view kCopyMemoButton = "Kopiuj";
inline constexpr std::string_view kServerChoice = "Serwer szkoły";
// The role description: the school server keeps the database, results and configuration, and
// serves the programs on the other computers and tablets.
inline constexpr std::string_view kServerMeaning =
    "Serwer szkoły przechowuje szkolną bazę, wyniki i konfigurację oraz obsługuje programy KORVANE "
    "na pozostałych komputerach i tabletach.";
// Asks for a computer that stays switched on during school hours and remains connected to the
// network.
inline constexpr std::string_view kServerWarning =
    "Wybierz komputer, który pozostaje włączony w godzinach pracy szkoły i jest stale połączony z siecią.";
// States that this step only checks the computer and access to the platform and installs nothing
// yet, which matches kServerContinue's caption.
inline constexpr std::string_view kServerAdvice =
    "Najpierw SETUP sprawdzi ten komputer i dostęp do platformy KORVANE. Nic nie zostanie jeszcze zainstalowane.";

// Heading and notice.
inline constexpr std::string_view kHeadingLogin = "Zaloguj się do KORVANE";
// One of two notices under the login heading; this one points to credentials already indicated
// below, while the next asks for the school key first.
inline constexpr std::string_view kNoticeKeyResolved = "Użyj danych logowania wskazanych poniżej.";
inline constexpr std::string_view kNoticeEnterKey = "Podaj klucz szkoły. SETUP rozpozna szkołę i stan instalacji.";
inline constexpr std::string_view kHeadingPrepareServer = "Przygotuj serwer tej szkoły";
inline constexpr std::string_view kHeadingSchoolInstall = "Instalacja szkoły";
inline constexpr std::string_view kHeadingInstallPrograms = "Zainstaluj programy";
inline constexpr std::string_view kHeadingFinished = "Instalacja zakończona";
// The running counterpart of kInstallationEnded; kNoticeRunning says the next steps and programs
// are listed below.
inline constexpr std::string_view kInstallationRunning = "Trwa instalacja";
inline constexpr std::string_view kNoticeRunning = "Kolejne czynności i programy są wyświetlane poniżej.";
inline constexpr std::string_view kHeadingMaintenanceRetry = "Aktualizacja wymaga ponowienia";
// Offers two ways out in one message: retry the update below, or enter the school key to log in,
// for example to resume a school update already begun. It pairs with kHeadingMaintenanceRetry and
// kButtonMaintenanceRetry.
inline constexpr std::string_view kNoticeMaintenanceRetryOrLogin =
    "Ponów aktualizację poniżej albo wpisz klucz szkoły, aby się zalogować, na przykład by wznowić rozpoczętą "
    "aktualizację szkoły.";

// Main button captions.
inline constexpr std::string_view kButtonMaintenanceRetry = "Ponów aktualizację zainstalowanych programów";
inline constexpr std::string_view kButtonInstallPrograms = "Zainstaluj wybrane programy";
inline constexpr std::string_view kButtonInstallServer = "Zainstaluj serwer szkoły";
inline constexpr std::string_view kButtonLogin = "Zaloguj się";
inline constexpr std::string_view kButtonNext = "Dalej";
// The wait captions end in a single ellipsis character, not three dots.
inline constexpr std::string_view kButtonWaitInstall = "Czekaj, trwa instalacja…";
inline constexpr std::string_view kButtonWaitInstaller = "Czekaj, sprawdzam instalator…";
inline constexpr std::string_view kButtonWaitData = "Czekaj, sprawdzam dane…";
inline constexpr std::string_view kButtonWaitResolve = "Czekaj, rozpoznaję szkołę…";
// Resume and retry captions; several result messages quote button names in „…” marks, and
// kRestorePendingLine quotes this caption word for word.
inline constexpr std::string_view kButtonResumeRestore = "Wznów przywracanie";
inline constexpr std::string_view kButtonRetryInstall = "Ponów instalację";
inline constexpr std::string_view kButtonResumeInstall = "Wznów instalację";
inline constexpr std::string_view kButtonRecoverServer = "Odtwórz serwer szkoły";

// Companion buttons.
inline constexpr std::string_view kServerContinue = "Dalej — sprawdź komputer i sieć";
inline constexpr std::string_view kServerContinueWait = "Czekaj, trwa kontrola…";
inline constexpr std::string_view kServerContinueRetryInstaller = "Ponów kontrolę instalatora";
inline constexpr std::string_view kServerContinueRetryComputer = "Ponów kontrolę komputera i sieci";
// kUpgradeResume, kUpgradeTo and kUpgradeNewerBuild end in a space for the release name or build
// that follows, so kUpgradeTo followed by 0.9.9 reads "Aktualizuj szkołę do 0.9.9".
inline constexpr std::string_view kUpgradeResume = "Wznów aktualizację do ";
inline constexpr std::string_view kUpgradeTo = "Aktualizuj szkołę do ";
inline constexpr std::string_view kUpgradeNewerBuild = "Aktualizuj szkołę — nowszy build ";
// Captions for returning to the checked version; kRestoreInterrupted quotes kReturnResume word for
// word.
inline constexpr std::string_view kReturnResume = "Wznów przywracanie sprawdzonej wersji";
inline constexpr std::string_view kReturnStart = "Przywróć sprawdzoną wersję";
inline constexpr std::string_view kSetupUpdateButton = "Pobierz aktualizację";
// The downloading counterpart of kSetupUpdateButton.
inline constexpr std::string_view kSetupUpdateDownloading = "Pobieranie aktualizacji…";
// Ends in a space for a program name; kShortcuts refers to the same verb in quotes.
inline constexpr std::string_view kLaunchPrefix = "Uruchom ";
// Label for the SAL computer name; kSalNameComputer gives an example value.
inline constexpr std::string_view kSalStationName = "Nazwa komputera SAL";

// Credential labels.
inline constexpr std::string_view kTeacherLogin = "Login nauczyciela";
// The credential labels follow the field order in the prompts below: a login or e-mail in the
// second field (kSecondFieldTail), a password or PIN in the third (kTeacherPasswordThird,
// kPinThird).
inline constexpr std::string_view kTeacherPassword = "Hasło nauczyciela";
inline constexpr std::string_view kAdminEmail = "E-mail administratora";
// The installer PIN is described in kPinThird as the one saved in the school panel and passed on
// separately from the key.
inline constexpr std::string_view kInstallerPin = "PIN instalatora";

// Resetting on edits.
inline constexpr std::string_view kEnterAccessData = "Wpisz dane dostępu do szkoły";
// Memo for the first-installation mode: school key, indicated administrator address, and a PIN
// received separately.
inline constexpr std::string_view kMemoFirst =
    "Klucz SETUP otrzymasz w wiadomości przekazanej przez szkołę. Wpisz wskazany adres administratora i PIN "
    "otrzymany osobno, a następnie kliknij Zaloguj się.";
// Memo for the teacher mode: school key plus the teacher's own login and password.
inline constexpr std::string_view kMemoTeacher =
    "Wpisz klucz SETUP szkoły oraz własny login i hasło nauczyciela. Kliknij Zaloguj się.";
// Memo for the recovery mode: the same three inputs as the first installation, with login showing
// the school and the conditions for restoring the server.
inline constexpr std::string_view kMemoRecovery =
    "Wpisz klucz SETUP, wskazany e-mail administratora i PIN instalatora. Logowanie pokaże szkołę i warunki "
    "odtworzenia serwera.";
// Map entries come as a title plus a Detail line; this title uses the same words as kButtonLogin.
inline constexpr std::string_view kMapLogin = "Zaloguj się";
inline constexpr std::string_view kMapLoginDetail = "Stały klucz szkoły oraz osobiste dane dostępu.";
inline constexpr std::string_view kPasteKey = "Wklej klucz szkoły";
// Tells the user to click Dalej, the caption of kButtonNext.
inline constexpr std::string_view kMemoPasteKey =
    "Kliknij Dalej. SETUP rozpozna szkołę i pokaże właściwy sposób logowania.";
inline constexpr std::string_view kMapResolve = "Rozpoznaj szkołę";
// States that one school key serves all later installations.
inline constexpr std::string_view kMapResolveDetail = "Ten sam klucz szkoły służy do kolejnych instalacji.";
inline constexpr std::string_view kPrepareStartupDetail = "Po sprawdzeniu klucza SETUP dobierze właściwe kroki.";

// The main button.
inline constexpr std::string_view kChoosePrograms = "Wybierz programy do zainstalowania na tym komputerze.";
// Yes/no consent question for installing SAL, described as the school alarm system.
inline constexpr std::string_view kSalConsent =
    "Czy zgadzasz się na zainstalowanie aplikacji SAL — szkolnego systemu alarmowego?";
inline constexpr std::string_view kConfirmRecovery =
    "Potwierdź dane szkoły i zaznacz odtworzenie utraconego serwera.";
// Warns that the previous server identity and its VPS connection will be replaced.
inline constexpr std::string_view kRecoverQuestion =
    "Odtworzyć istniejący serwer szkoły? Jego poprzednia tożsamość i połączenie z VPS zostaną zastąpione.";
// The question is followed by three CR LF, leaving two empty lines, then one line each for Yes and
// No, one empty line, and a warning that choosing No creates no temporary copy either, so with no
// earlier point SETUP has nothing to restore.
inline constexpr std::string_view kKeepGoodQuestion =
    "Czy obecna wersja działa prawidłowo i ma zastąpić dotychczasowy punkt powrotu?\r\n\r\n\r\n"
    "Tak — wykonaj i sprawdź kopię bazy, programów i konfiguracji; zastąp nią poprzedni punkt.\r\n"
    "Nie — aktualizuj bez tworzenia nowej kopii. Zachowaj dotychczasowy punkt.\r\n"
    "\r\n"
    "Po wyborze „Nie” nie powstanie również kopia tymczasowa. Jeśli nie masz wcześniejszego punktu, nie będzie "
    "kopii do przywrócenia przez SETUP.";
inline constexpr std::string_view kMapStarting = "Rozpoczynamy instalację";
// Tells the user to confirm the Windows prompt and keep this window open.
inline constexpr std::string_view kMapStartingDetail = "Potwierdź zgodę Windows. Zachowaj to okno otwarte.";
// Two starting memos, one for installing programs against an existing server and one for a full
// server installation; this one ends in three ASCII dots, not the ellipsis character.
inline constexpr std::string_view kMemoStartingPrograms =
    "Weryfikacja serwera szkoły i instalacja wybranych programów...";
inline constexpr std::string_view kMemoStartingServer =
    "Instalacja KORVANE. Potwierdź uprawnienia Windows. Pobieranie i przygotowanie bazy może potrwać kilka minut.";
// Running and failed wording for reading the return point.
inline constexpr std::string_view kReturnInfoRunning = "Sprawdzanie punktu powrotu…";
inline constexpr std::string_view kReturnInfoFailed = "Nie udało się odczytać punktu powrotu.";

// Progress.
inline constexpr std::string_view kStageStarting = "Uruchamianie instalacji";
// Ends with a colon and a space for the elapsed time.
inline constexpr std::string_view kElapsed = "Trwa instalacja • czas: ";
// Starts with a spaced em dash, so it goes after a stage name.
inline constexpr std::string_view kStageDone = " — wykonano";
// Ends with a spaced em dash for the reason that follows.
inline constexpr std::string_view kStopped = "Instalacja zatrzymana — ";
inline constexpr std::string_view kWaitCleanup = "Czekaj na zakończenie porządkowania.";
// Two lines joined by an embedded CR LF; kInstallationEnded is its first line on its own.
inline constexpr std::string_view kFinishedCaption = "Instalacja zakończona.\r\nMożesz zakończyć instalator.";
inline constexpr std::string_view kInstallationEnded = "Instalacja zakończona.";
inline constexpr std::string_view kAttemptLog = "Dziennik tej próby instalacji:";
// Per-item status labels: running, OK, error, interrupted.
inline constexpr std::string_view kLabelRunning = "W toku";
inline constexpr std::string_view kLabelOk = "OK";
inline constexpr std::string_view kLabelError = "BŁĄD";
inline constexpr std::string_view kLabelInterrupted = "PRZERWANO";
// The same spaced em dash used inside kStageDone and kStopped.
inline constexpr std::string_view kDash = " — ";

// Results.
inline constexpr std::string_view kSchoolRelease = " (wydanie szkoły)";
inline constexpr std::string_view kRestoreFinished = "Przywracanie zakończone";
inline constexpr std::string_view kReturnPointChecked = "Sprawdzony punkt powrotu: ";
// kNextUpgradeLead and kNextUpgradeTail bracket a release name; the tail quotes the leading words
// of kUpgradeTo as the button name.
inline constexpr std::string_view kNextUpgradeLead =
    "Poprzednia aktualizacja została zakończona. Teraz możesz przejść do ";
inline constexpr std::string_view kNextUpgradeTail =
    " przyciskiem „Aktualizuj szkołę”. Nie potrzebujesz innego instalatora.";
// Ends in a space for the release name.
inline constexpr std::string_view kSchoolUpgradedTo = "Szkoła zaktualizowana do ";
inline constexpr std::string_view kServerAlreadyInstalled = "Serwer jest już zainstalowany — wybierz programy";
inline constexpr std::string_view kMapServerExists = "Serwer szkoły już istnieje";
// Detail for kMapServerExists: choose programs for this station.
inline constexpr std::string_view kMapServerExistsDetail = "Wybierz programy dla tego stanowiska.";
// Asks to keep this computer switched on and connected during the required hours, since it holds
// the school data.
inline constexpr std::string_view kServerKeepOn =
    "Ten komputer przechowuje szkolne dane i wyniki oraz obsługuje aplikacje KORVANE. Pozostaw go włączonego i "
    "połączonego z siecią w wymaganych godzinach.";
// kFolder, kInstallLog, kInstalledList and kReturnPointChecked end with a colon and a space for a
// path, a list or a point that follows.
inline constexpr std::string_view kFolder = "Katalog: ";
inline constexpr std::string_view kInstalledWithChecks = "Instalacja zakończona — wynik kontroli";
inline constexpr std::string_view kInstallLog = "Log instalacji: ";
// The lead ends with an opening parenthesis and the tail starts with the closing one, so the
// inserted value sits inside the brackets.
inline constexpr std::string_view kTeachersAddedLead =
    "Nauczycieli dodaje upoważniona osoba ze szkoły w panelu szkoły platformy KORVANE (";
inline constexpr std::string_view kTeachersAddedTail = ") po zakończeniu instalacji.";
inline constexpr std::string_view kInstalledList = "Zainstalowano: ";
// Quotes „Uruchom”, the same verb as kLaunchPrefix.
inline constexpr std::string_view kShortcuts =
    "Skróty są na pulpicie i w menu Start → KORVANE. Wskaż program na liście i kliknij „Uruchom” lub zakończ "
    "instalator.";
// Starts with a colon, so it follows a program name: a matching version is already installed and
// is not installed again.
inline constexpr std::string_view kRetainedTail = ": zgodna wersja jest już zainstalowana — bez ponownej instalacji.";
// SAL runs on this computer for all Windows users.
inline constexpr std::string_view kSalForAllUsers = "SAL działa na tym komputerze dla wszystkich użytkowników Windows.";
inline constexpr std::string_view kSalNameComputer =
    "Podaj nazwę komputera, np. Sala 105. W ADM wybierz ten komputer i przypisz go do sali. Nazwę zmienisz w "
    "ustawieniach SAL.";
// States that room, camera and procedure assignments are kept by the school and do not depend on
// the IP address or the Windows account.
inline constexpr std::string_view kSalAssignment =
    "Przypisanie sali, kamery i procedur jest zapamiętane w szkole; nie zależy od adresu IP ani konta Windows.";
inline constexpr std::string_view kNoResult = "Nie otrzymano wyniku instalacji.";
// Quotes kButtonResumeRestore word for word.
inline constexpr std::string_view kRestorePendingLine =
    "Zachowano punkt powrotu i stan operacji. Kliknij „Wznów przywracanie”.";
// Quotes the leading words of kUpgradeTo as the button name.
inline constexpr std::string_view kUpgradeNotStarted =
    "Aktualizacja szkoły nie została rozpoczęta. Ponów ją przyciskiem „Aktualizuj szkołę”.";
// Quotes the leading words of kUpgradeResume as the button name.
inline constexpr std::string_view kUpgradePendingLine =
    "Zachowano stan aktualizacji. Użyj przycisku „Wznów aktualizację”.";
// Advises logging in again with the same key and account to check the final state.
inline constexpr std::string_view kUpgradeUnconfirmed =
    "Nie potwierdzono końcowego wyniku aktualizacji. Sprawdź stan, logując się ponownie tym samym kluczem i kontem.";
// School data kept; the installation can be retried once the lock is released.
inline constexpr std::string_view kFilesInUse =
    "Zachowano dane szkoły. Po zwolnieniu blokady można bezpiecznie ponowić instalację.";
// No key was sent in this attempt, and the key stays in its field.
inline constexpr std::string_view kKeyNotSent =
    "W tej próbie nie wysłano klucza do rozpoczęcia instalacji. Klucz pozostał w polu.";
// The central server accepted the start, and the data for resuming was saved.
inline constexpr std::string_view kAccepted =
    "Serwer centralny przyjął rozpoczęcie instalacji. Zapisano dane do jej wznowienia.";
// No state came back for the last stage; a retry checks the saved data and the central state.
inline constexpr std::string_view kConfirmationPending =
    "Nie otrzymano stanu ostatniego etapu. Przy ponowieniu instalator sprawdzi zapisane dane i stan na serwerze "
    "centralnym.";
// The start was not confirmed; the attempt is recorded and its state is checked on resume.
inline constexpr std::string_view kStartUnconfirmed =
    "Brakuje potwierdzenia rozpoczęcia instalacji. Zapisano próbę; przy wznowieniu instalator automatycznie "
    "sprawdzi jej stan.";
// The lead ends with an opening „ and kDoNotRepasteTail is the closing ” and period, so a button
// caption such as kButtonResumeInstall goes between them.
inline constexpr std::string_view kDoNotRepasteLead =
    "Nie kasuj ani nie wklejaj klucza ponownie. Po usunięciu przyczyny błędu kliknij „";
inline constexpr std::string_view kDoNotRepasteTail = "”.";
inline constexpr std::string_view kNeedsAttention = "Instalacja wymaga uwagi";
// Both end with a colon and a space for the program name.
inline constexpr std::string_view kProgramNotFound = "Nie znaleziono programu: ";
inline constexpr std::string_view kProgramNotStarted = "Nie udało się uruchomić programu: ";

// Login and key resolution.
inline constexpr std::string_view kFillIn = "Uzupełnij dane";
inline constexpr std::string_view kPasteKeyFirstField = "Wklej klucz szkoły w pierwsze pole.";
// kEnterLead and kSecondFieldTail bracket the name of what goes in the second field.
inline constexpr std::string_view kEnterLead = "Wpisz ";
inline constexpr std::string_view kSecondFieldTail = " w drugie pole.";
inline constexpr std::string_view kTeacherPasswordThird = "Wpisz własne hasło nauczyciela w trzecie pole.";
// Explains where the installer PIN comes from, in the same words as the first-installation memos.
inline constexpr std::string_view kPinThird =
    "Wpisz PIN instalatora w trzecie pole. Jest to PIN zapisany w panelu szkoły, przekazywany osobno od klucza.";
inline constexpr std::string_view kCheckingKeyAndState = "Sprawdzam klucz i stan instalacji szkoły…";
inline constexpr std::string_view kWaitCheckingSchool = "Czekaj, sprawdzam dane szkoły…";
// Says the started update keeps its copy and state, and quotes no button name, unlike
// kUpgradePendingLine.
inline constexpr std::string_view kUpgradeStartedResume =
    "Aktualizacja została rozpoczęta. Wybierz Wznów aktualizację; zachowano jej kopię i stan.";
// The login-time counterpart of kConnectionConfirmed.
inline constexpr std::string_view kConnectionConfirmedAtLogin =
    "Połączenie z centralą KORVANE i serwerem szkoły: potwierdzone podczas logowania.";
inline constexpr std::string_view kCheckingKey = "Sprawdzanie klucza";
// The three outcomes of resolving a key: first installation, resumption, or adding programs.
inline constexpr std::string_view kMemoResolving =
    "Sprawdzam, czy szkoła wymaga pierwszej instalacji, wznowienia czy doinstalowania programów.";
inline constexpr std::string_view kKeyCheckFailed = "Nie udało się sprawdzić klucza";
// Shown without a reason when the central server gives no answer.
inline constexpr std::string_view kNoCentralAnswer = "Nie otrzymano odpowiedzi serwera centralnego.";
// Each resolved case has a status line and a memo: working installation (teacher login), first
// installation, resumption.
inline constexpr std::string_view kResolvedComponents = "Szkoła ma działającą instalację — zaloguj się jako nauczyciel";
inline constexpr std::string_view kMemoResolvedComponents =
    "Wpisz swój login i hasło nauczyciela. SETUP dobierze programy do wydania zainstalowanego w szkole.";
inline constexpr std::string_view kResolvedFirst = "Pierwsza instalacja szkoły";
// Asks to run SETUP on the computer meant to be the school server.
inline constexpr std::string_view kMemoResolvedFirst =
    "Podaj wskazany e-mail administratora i PIN instalatora. Uruchom SETUP na komputerze przeznaczonym na serwer "
    "szkolny.";
inline constexpr std::string_view kResolvedResume = "Instalacja szkoły wymaga dokończenia";
// Resumption keeps the saved data and release.
inline constexpr std::string_view kMemoResolvedResume =
    "Podaj wskazany e-mail administratora i PIN instalatora. Wznowienie zachowa zapisane dane i wydanie.";
inline constexpr std::string_view kTeacherSwitchStatus = "Pracownia jest zainstalowana — zaloguj się jako nauczyciel";
// Says the key stays in the first field, and that someone who also installed the server should use
// their existing teacher account.
inline constexpr std::string_view kTeacherSwitchMemo =
    "Serwer szkoły jest już zarejestrowany. Wpisz własny login i hasło nauczyciela. Jeśli instalowałeś również "
    "serwer, użyj swojego dotychczasowego konta nauczyciela. Klucz szkoły pozostaje w pierwszym polu.";

// Applying an inspection.
inline constexpr std::string_view kInspectionFailed = "Nie udało się sprawdzić danych";
inline constexpr std::string_view kKeyNotConfirmed = "Nie potwierdzono klucza.";
// Says the installation has not started, and points back to the caption of kButtonLogin.
inline constexpr std::string_view kFixOrRetry =
    "Popraw dane albo ponów próbę przyciskiem Zaloguj się. Instalacja nie została rozpoczęta.";
inline constexpr std::string_view kSchoolRecognised = "Szkoła rozpoznana";
// Unknown school state; asks to log in again.
inline constexpr std::string_view kUnknownSchoolState = "Nie rozpoznano stanu instalacji szkoły. Ponów logowanie.";
inline constexpr std::string_view kSchoolStateUnconfirmed = "Nie potwierdzono stanu szkoły";
// No stable release is published yet; installation waits for STABLE.
inline constexpr std::string_view kNoStableRelease =
    "Nie opublikowano jeszcze stabilnego wydania KORVANE. Instalacja szkoły będzie dostępna po publikacji STABLE.";
// Tells the user to run SETUP on the school server computer first so the release can be read, then
// log in again here.
inline constexpr std::string_view kNoSchoolRelease =
    "Nie zapisano jeszcze wydania tej szkoły. Uruchom aktualny SETUP na komputerze z serwerem szkoły i zaloguj się, "
    "aby odczytać wydanie. Potem ponów logowanie na tym komputerze.";
inline constexpr std::string_view kReleaseUnconfirmed = "Nie potwierdzono wydania szkoły";
// Both start with a spaced em dash, so they go after a school or release name.
inline constexpr std::string_view kFirstInstallRelease = " — STABLE (pierwsza instalacja)";
inline constexpr std::string_view kConfirmServerPreparation = " — potwierdź przygotowanie serwera na tym komputerze.";
// Ends with a colon and a space for the identifier that follows.
inline constexpr std::string_view kRspo = "RSPO: ";
// Warns that without a backup a new database is created.
inline constexpr std::string_view kRecoveryConfirmed =
    "Potwierdzono dane szkoły. Zaznacz odtworzenie utraconego serwera. Bez kopii zapasowej powstanie nowa baza.";
// Several servers are registered, and KORVANE support must indicate the right one.
inline constexpr std::string_view kSeveralServers =
    "Szkoła ma kilka zarejestrowanych serwerów. Wymagane wskazanie właściwego serwera przez obsługę KORVANE.";
// The administrator code is confirmed but not yet used.
inline constexpr std::string_view kApplicationKey = "Kod administratora potwierdzony; jeszcze nie został użyty.";
inline constexpr std::string_view kRecoveryNeedsTick = "Odtworzenie wymaga świadomego zaznaczenia opcji powyżej.";
// Quotes kReturnResume word for word.
inline constexpr std::string_view kRestoreInterrupted =
    "Przywracanie zostało przerwane. Kliknij „Wznów przywracanie sprawdzonej wersji”. Zachowano punkt i stan operacji.";
// kUpgradeInterruptedLead and kUpgradeInterruptedTail bracket the release of the interrupted
// update; the tail says this SETUP resumes from the saved stage and that no earlier installer is
// needed.
inline constexpr std::string_view kUpgradeInterruptedLead = "Rozpoznano przerwaną aktualizację do ";
inline constexpr std::string_view kUpgradeInterruptedTail =
    ". Ten SETUP wznowi ją z zapisanego etapu, zachowując dane i kopię zapasową. Po ukończeniu sprawdzi możliwość "
    "przejścia do nowszego wydania. Nie szukaj poprzedniego instalatora.";
// The server may stay stopped until the update finishes.
inline constexpr std::string_view kServerMayBeStopped = "Serwer może być zatrzymany do czasu ukończenia aktualizacji.";
inline constexpr std::string_view kTeacherOnServer =
    "Sprawdzono konto nauczyciela i zapisaną tożsamość tego serwera. Możesz doinstalować programy.";
// kReleaseAvailableLead and kReleaseAvailableTail bracket a release name; the tail starts with the
// period that closes the first sentence and says the update is optional.
inline constexpr std::string_view kReleaseAvailableLead = "Dostępne wydanie ";
inline constexpr std::string_view kReleaseAvailableTail =
    ". Aktualizacja szkoły jest dobrowolna. SETUP wykona kopię danych i zatrzyma serwer na czas aktualizacji; można "
    "też pozostać przy obecnym wydaniu.";
inline constexpr std::string_view kTeacherChecked = "Dostęp nauczyciela sprawdzony.";
// Ends in a space, so the school's release name closes the sentence, with no tail after it.
inline constexpr std::string_view kUpgradeOnServerLead =
    "Aktualizację szkoły uruchom w SETUP na komputerze z usługą KorvaneSRV. Tutaj instalujesz programy zgodne z "
    "wydaniem szkoły ";
inline constexpr std::string_view kKeyEmailPinChecked = "Klucz, e-mail i PIN sprawdzone.";
// The full installation is finished; choose components for this station.
inline constexpr std::string_view kFullInstallDone =
    "Pełna instalacja została zakończona. Wybierz składniki dla tego stanowiska.";
inline constexpr std::string_view kResumeOnSameComputer = "Wznów rozpoczętą instalację na tym samym komputerze.";
// Names the caption of kButtonInstallServer, without quotes.
inline constexpr std::string_view kCheckSchoolName =
    "Sprawdź nazwę szkoły powyżej i kliknij Zainstaluj serwer szkoły. SETUP sam przygotuje połączenie, programy i bazę.";
// Quotes kOnyxButton word for word.
inline constexpr std::string_view kOnyxHint = "ONX instalujesz na tabletach przyciskiem „Przygotuj tablety ONYX”.";

// Server panel.
inline constexpr std::string_view kLoginFirst = "Najpierw zaloguj się i sprawdź szkołę.";
// Prompts to confirm the server role, in the words of kServerConfirm.
inline constexpr std::string_view kConfirmRoleFirst =
    "Najpierw potwierdź, że ten komputer ma pełnić rolę głównego serwera KORVANE.";
// Carries its own step number, 2., in the text.
inline constexpr std::string_view kComputerChecking = "2. Kontrola komputera i dostępu do platformy KORVANE…";
inline constexpr std::string_view kMapCheckingComputer = "Sprawdzanie komputera";
inline constexpr std::string_view kMapCheckingComputerDetail = "Kontrola gotowości dla rozpoznanej szkoły.";
// Ends with a colon and a space for the reason.
inline constexpr std::string_view kReadinessUnconfirmed = "Nie potwierdzono gotowości: ";
inline constexpr std::string_view kMapComputerAttention = "Komputer wymaga uwagi";
inline constexpr std::string_view kMapComputerAttentionDetail = "Wynik kontroli znajdziesz po prawej stronie.";
inline constexpr std::string_view kMapComputerChecked = "Komputer sprawdzony";
// Map title and detail pairs for checking the computer, needing attention, and checked.
inline constexpr std::string_view kMapComputerCheckedDetail = "Możesz rozpocząć instalację serwera tej szkoły.";

// Tunnel check and program sync.
inline constexpr std::string_view kCheckingConnection = "Sprawdzanie połączenia z KORVANE…";
inline constexpr std::string_view kCheckingTunnel = "Sprawdzanie połączenia przez tunel…";
// Ends with a colon and a space for the reason.
inline constexpr std::string_view kTunnelCheckFailed = "Nie udało się sprawdzić połączenia: ";
inline constexpr std::string_view kTunnelAvailable = "Połączenie z KORVANE przez tunel: dostępne.";
inline constexpr std::string_view kConnectionConfirmed = "Szkoła rozpoznana — połączenie potwierdzone";
// The 15 seconds exists only in this wording; nothing in this file times the retry.
inline constexpr std::string_view kConnectionError =
    "BŁĄD POŁĄCZENIA — SETUP ponowi kontrolę automatycznie za 15 sekund.";
inline constexpr std::string_view kConnectionNeedsAttention = "Połączenie z KORVANE wymaga uwagi";
inline constexpr std::string_view kStageSync = "Sprawdzanie wersji zainstalowanych programów";
// Ends in a space for the release name.
inline constexpr std::string_view kSyncUpdatedLead = "Automatycznie zaktualizowano do ";
// kSyncDeferredLead and kSyncDeferredTail bracket a program name; the tail asks to save work and
// keep SETUP open.
inline constexpr std::string_view kSyncDeferredLead = "Po zamknięciu ";
inline constexpr std::string_view kSyncDeferredTail =
    " SETUP automatycznie ponowi aktualizację. Zapisz swoją pracę i pozostaw SETUP otwarty.";
inline constexpr std::string_view kSyncFailed = "Nie zakończono sprawdzania aktualizacji programów.";
// Asks to log in again to recheck program versions.
inline constexpr std::string_view kSyncRetryLogin = "Ponów logowanie, aby ponownie sprawdzić wersje programów.";

// Installer update.
inline constexpr std::string_view kMapCheckingInstaller = "Trwa kontrola instalatora…";
// Says the check covers 64-bit Windows and the chosen release.
inline constexpr std::string_view kMapCheckingInstallerDetail = "Sprawdzanie Windows 64-bit i wybranego wydania KORVANE.";
inline constexpr std::string_view kPreflightChecking = "Czekaj, trwa kontrola Windows 64-bit i aktualności instalatora…";
inline constexpr std::string_view kMapManualUpdate = "Aktualizacja SETUP";
// Says a new window starts after the download.
inline constexpr std::string_view kMapManualUpdateDetail =
    "Pobieranie i sprawdzanie najnowszego instalatora. Po pobraniu uruchomi się nowe okno.";
// Quotes the caption of kButtonNext.
inline constexpr std::string_view kWorkerNotStartedRetry =
    "Nie uruchomiono kontroli Windows. Kliknij „Dalej”, aby ponowić próbę.";
// An ASCII identifier rather than Polish prose, like kMaintenanceCredentials below.
inline constexpr std::string_view kSelfUpdateLogStage = "self-update-unavailable";
inline constexpr std::string_view kInstallerCurrent = "Instalator jest aktualny. Możesz kontynuować instalację.";
// Quotes the caption of kButtonNext.
inline constexpr std::string_view kPasteKeyAndNext =
    "Wklej klucz szkoły i kliknij „Dalej”. SETUP rozpozna szkołę i dobierze właściwe programy.";
inline constexpr std::string_view kYouMayContinue = "Możesz kontynuować instalację.";
inline constexpr std::string_view kMapInstallerChecked = "Instalator sprawdzony";
inline constexpr std::string_view kMapInstallerCheckedDetail = "Dane dostępu określą szkołę i dalsze kroki.";
// Heading for the installer log.
inline constexpr std::string_view kInstallerLog = "Dziennik instalatora:";
inline constexpr std::string_view kMapWindowsRetry = "Kontrola Windows wymaga ponowienia";
// Says the entered school data was kept.
inline constexpr std::string_view kMapWindowsRetryDetail = "Kliknij Dalej. Zachowano wpisane dane szkoły.";
inline constexpr std::string_view kUpdateCheckUnfinished = "Nie udało się zakończyć kontroli aktualizacji SETUP.";
inline constexpr std::string_view kMapUpdatePaused = "Aktualizacja wstrzymana";
// Says the existing programs remain.
inline constexpr std::string_view kMapUpdatePausedDetail =
    "Przyczyna jest podana poniżej. Dotychczasowe programy pozostają.";
inline constexpr std::string_view kSetupCurrent = "Masz aktualny SETUP. Możesz kontynuować instalację.";
// Failure to download and start the SETUP update.
inline constexpr std::string_view kSetupUpdateFailed = "Nie udało się pobrać i uruchomić aktualizacji SETUP.";

// Start-up maintenance and the ONYX update offer.
inline constexpr std::string_view kMaintenanceCredentials =
    R"({"mode":"installed","login":"","password":"","keep_good":false})";
// kMaintenanceCredentials just above is a raw string literal, so its JSON quotes need no escaping;
// it sets mode to installed and keep_good to false.
inline constexpr std::string_view kStageMaintenance = "Aktualizacja zainstalowanych programów";
inline constexpr std::string_view kMemoMaintenance =
    "Sprawdzanie i aktualizacja programów już zainstalowanych na tym komputerze…";
// The key and login are needed only to add new programs.
inline constexpr std::string_view kMaintenanceKeyNote =
    "Klucz szkoły i logowanie są potrzebne tylko do dodania nowych programów.";
inline constexpr std::string_view kMaintenanceUnfinished = "Aktualizacja zainstalowanych programów nie została zakończona.";
// The installer result was not valid.
inline constexpr std::string_view kMaintenanceNoResult = "Nieprawidłowy wynik instalatora.";
inline constexpr std::string_view kSalFoundOnLan = "Wykryto szkolny serwer w sieci lokalnej.";
// SAL will be ticked after logging in to this school.
inline constexpr std::string_view kSalAfterLogin = "SAL zostanie zaznaczony po zalogowaniu do tej szkoły.";
inline constexpr std::string_view kOnyxUpdatePrefix = "Aktualizuj ONYX — ";
inline constexpr std::string_view kOnyxUpdateBuild = " · build ";
// Makes the update available to registered tablets, including ones that are switched off.
inline constexpr std::string_view kOnyxUpdateHint =
    "Udostępnij aktualizację zarejestrowanym tabletom, także obecnie wyłączonym.";
inline constexpr std::string_view kOnyxApproving = "ONYX: pobieranie i zatwierdzanie aktualizacji dla tabletów…";
inline constexpr std::string_view kOnyxChecking = "ONYX: sprawdzanie dostępnej aktualizacji…";
inline constexpr std::string_view kOnyxTabletPrefix = "ONYX · ";
// kOnyxTabletPrefix and kOnyxTabletApproved bracket one tablet's name; the second starts with a
// colon.
inline constexpr std::string_view kOnyxTabletApproved = ": aktualizacja udostępniona.";
inline constexpr std::string_view kOnyxTabletNotConfirmed = "Nie potwierdzono aktualizacji.";
// Tablets fetch the update from the school SRV, and switched-off ones do so at start-up, before a
// student logs in.
inline constexpr std::string_view kOnyxTabletsFetch =
    "Tablety pobiorą aktualizację ze szkolnego SRV. Wyłączone zrobią to po uruchomieniu, przed logowaniem ucznia.";
// The server confirmed no tablet; the update stays to be approved.
inline constexpr std::string_view kOnyxNoTablets =
    "ONYX: serwer nie potwierdził aktualizacji żadnego tabletu. Aktualizacja pozostaje do zatwierdzenia.";
// Prefix for other ONYX lines, the same start as the ONYX messages here.
inline constexpr std::string_view kOnyxLinePrefix = "ONYX: ";
inline constexpr std::string_view kOnyxUnfinished = "ONYX: nie zakończono sprawdzania lub zatwierdzania aktualizacji.";

}  // namespace korvane::texts
