// School key, access resolution against the installer API (a stand-in and a
// real loopback HTTPS server), the server-id rule, and the checks' texts.
#include "window/uSetupAccess.h"
#include "window/uSetupChecks.h"
#include "common/Errors.h"
#include "net/uCentralConfig.h"
#include "tests/net/NetTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane {
namespace {

using testing::HasSubstr;

// Already in normalised form (upper-case, no separators, 25 characters), so tests can compare
// normalised output with it directly and pass it straight to ResolveSchoolKey or the transport.
constexpr const char* kKey25 = "ABCDE12345FGHIJ67890KLMNO";
// The two credential texts are passed to ResolveAccess as they stand; the request test shows
// kFirst placed verbatim after "auth":, and "teacher" mode with a school context sends the request
// to the worker instead of the central API.
const std::string kTeacher = R"({"mode":"teacher","login":"jan.kowalski","password":"Haslo1!"})";
const std::string kFirst = R"({"mode":"first","email":"sekretariat@szkola.pl","pin":"123456"})";

// Returns the SetupError message, or "(no error)" when nothing is thrown, so EXPECT_EQ fails with
// a readable value instead of a missing exception. Exceptions of other types are not caught here
// and leave the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no error)";
}

// ---- key ------------------------------------------------------------------------

TEST(SchoolKey, NormalisedThenChecked) {
    // Each row gives the typed text, its expected normalised form and whether that form is a key.
    // The rows show that spaces and dashes are dropped, letters are upper-cased and other
    // characters stay. Only 25 letters and digits, or 40 hex digits, pass: 24, 26, an underscore,
    // a non-ASCII letter, a 'G' among 40 characters and the empty text all fail.
    struct Case {
        std::string typed;
        std::string normalised;
        bool valid;
    } cases[] = {
        {"abcde-12345 fghij-67890 klmno", kKey25, true},
        {"ABCDE 12345 FGHIJ 67890 KLMNO", kKey25, true},
        {"--abcde12345fghij67890klmno--", kKey25, true},
        {std::string(40, 'f'), std::string(40, 'F'), true},
        {"0123456789abcdef0123456789abcdef01234567", "0123456789ABCDEF0123456789ABCDEF01234567", true},
        {"0123456789abcdef0123456789abcdef0123456g", "0123456789ABCDEF0123456789ABCDEF0123456G", false},
        {"ABCDE12345FGHIJ67890KLMN", "ABCDE12345FGHIJ67890KLMN", false},
        {"ABCDE12345FGHIJ67890KLMNOP", "ABCDE12345FGHIJ67890KLMNOP", false},
        {"ABCDE12345FGHIJ67890KLMN_", "ABCDE12345FGHIJ67890KLMN_", false},
        {"ABCDE12345FGHIJ67890KLMNĄ", "ABCDE12345FGHIJ67890KLMNĄ", false},
        {"", "", false},
    };
    // Validity is asked of the normalised form. CheckSchoolKey is given the raw typed text and
    // must normalise it itself, throwing kPasteSetupKey for every invalid row.
    for (const Case& c : cases) {
        EXPECT_EQ(NormaliseSchoolKey(c.typed), c.normalised) << c.typed;
        EXPECT_EQ(IsSchoolKey(c.normalised), c.valid) << c.typed;
        if (!c.valid) {
            EXPECT_EQ(ErrorOf([&] { CheckSchoolKey(c.typed); }), kPasteSetupKey) << c.typed;
        }
    }
}

// Only the exact upper-case codes map to their messages. The lower-case spelling, an unknown code
// and the empty code all return the caller's fallback text unchanged.
TEST(InstallerCodes, TranslatedExactlyOrFallBack) {
    struct Case {
        std::string code;
        std::string message;
    } cases[] = {
        {"INSTALL_TEACHER_AUTH_INVALID",
         "Nie udało się zalogować na konto nauczyciela w tej szkole. Sprawdź login i hasło nauczyciela. Konto musi "
         "być aktywne i należeć do wybranej szkoły."},
        {"INSTALL_TEACHER_AUTH_REQUIRED",
         "Podaj login i hasło nauczyciela. Użyj loginu nauczyciela, a nie adresu e-mail szkoły ani PIN-u "
         "instalatora."},
        {"INSTALL_AUTH_INVALID",
         "Nie potwierdzono adresu e-mail szkoły i PIN-u instalatora. Sprawdź oba pola i ponów logowanie."},
        {"INSTALL_AUTH_REQUIRED", "Podaj klucz szkoły, aktualny adres e-mail szkoły i PIN instalatora."},
        {"INSTALL_UPGRADE_AUTH_INVALID",
         "Nieprawidłowy RSPO lub hasło szkoły/serwisowe QXV. Aktualizacja nie została rozpoczęta. Popraw dane i "
         "ponów aktualizację."},
        {"INSTALL_UPGRADE_AUTH_REQUIRED",
         "Podaj RSPO oraz hasło szkoły lub hasło serwisowe QXV. Uprawniony administrator może zatwierdzić "
         "aktualizację własnym kontem."},
        {"SRV_UNAVAILABLE",
         "Serwer szkoły jest niedostępny. Nie można teraz sprawdzić konta nauczyciela. Sprawdź, czy serwer szkoły "
         "działa, i ponów logowanie."},
        {"SRV_RESPONSE",
         "Serwer szkoły nie potwierdził konta nauczyciela. Ponów logowanie; jeśli błąd się powtarza, zgłoś go "
         "administratorowi szkoły."},
        {"install_auth_invalid", "fallback"},  // codes are exact
        {"SOMETHING_NEW", "fallback"},
        {"", "fallback"},
    };
    for (const Case& c : cases) EXPECT_EQ(TranslateInstallerCode(c.code, "fallback"), c.message) << c.code;
}

// ---- ResolveAccess with a stand-in installer API and worker -----------------------

class Access : public testing::Test {
protected:
    // Each seam records what it is handed: the posted body, or "selector key credentials" for a
    // worker run. The worker answer goes through ParseInstallAnswer, so a malformed answer is
    // refused at the same point as on the real path.
    AccessSeams Seams() {
        AccessSeams seams;
        seams.post = [this](std::string_view body) {
            posted_.emplace_back(body);
            return reply_;
        };
        seams.runWorker = [this](std::string_view selector, const SecretText& key, const SecretText& credentials) {
            runs_.push_back(std::string(selector) + " " + std::string(key.View()) + " " + std::string(credentials.View()));
            // Read the way RunInstallationWorker reads the worker's answer.
            return ParseInstallAnswer(workerAnswer_);
        };
        seams.schoolContextExists = [this] { return schoolContext_; };
        return seams;
    }

    // The default key is typed lower-case with dashes, so a recorded request shows whether the raw
    // or the normalised key was used: compare the post test with the teacher test.
    TAccessAnswer Resolve(const std::string& credentials, const std::string& key = "abcde-12345-fghij-67890-klmno") {
        return ResolveAccess(SecretText::Copy(key), SecretText::Copy(credentials), Seams());
    }

    // The central answer and the worker answer name different schools and modes, so each test can
    // tell from the result which of the two paths produced it.
    InstallerApiReply reply_{200, R"({"ok":true,"school_name":"SP 1","installation_mode":"first_install"})"};
    std::string workerAnswer_ = R"({"ok":true,"result":{"school_name":"SP Zażółć","installation_mode":"components"}})";
    bool schoolContext_ = false;
    std::vector<std::string> posted_;
    std::vector<std::string> runs_;
};

// With credentials the body is an "inspect" action carrying them under "auth"; with empty
// credentials it becomes a "resolve" action with no auth member. Neither case starts the worker.
TEST_F(Access, RequestCarriesTheNormalisedKeyAndCredentials) {
    const TAccessAnswer answer = Resolve(kFirst);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.schoolName, "SP 1");
    EXPECT_EQ(answer.installationMode, "first_install");
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_EQ(posted_[0], R"({"action":"inspect","code":"ABCDE12345FGHIJ67890KLMNO","auth":)" + kFirst + "}");
    Resolve("");
    EXPECT_EQ(posted_[1], R"({"action":"resolve","code":"ABCDE12345FGHIJ67890KLMNO"})");
    EXPECT_TRUE(runs_.empty());
}

// "ABCDE" fails the key check, so nothing is posted.
TEST_F(Access, BadKeyIsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(ErrorOf([&] { Resolve(kFirst, "ABCDE"); }), kPasteSetupKey);
    EXPECT_TRUE(posted_.empty());
}

// With a school context and teacher credentials, the worker's "@inspect-local" run answers. It
// gets the key as typed, not normalised, and the central API is never posted to.
TEST_F(Access, TeacherOnTheSchoolServerNeverReachesTheCentralApi) {
    schoolContext_ = true;
    const TAccessAnswer answer = Resolve(kTeacher);
    EXPECT_EQ(answer.schoolName, "SP Zażółć");
    EXPECT_EQ(answer.installationMode, "components");
    EXPECT_TRUE(posted_.empty());
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0], "@inspect-local abcde-12345-fghij-67890-klmno " + kTeacher);  // the raw key
}

// Unlike the refusals below, which throw a translated message, this code comes back as an answer
// with ok false and the code kept, so the window can ask for the teacher's login.
TEST_F(Access, TeacherAuthRequiredIsPassedBackUnchanged) {
    reply_ = {401, R"({"ok":false,"code":"INSTALL_TEACHER_AUTH_REQUIRED","error":"x"})"};
    const TAccessAnswer answer = Resolve(kFirst);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, "INSTALL_TEACHER_AUTH_REQUIRED");
}

// A central "resume" mode with credentials hands over to an "@inspect-resume" worker run. Without
// credentials the resume answer is returned as it is, so the run count stays at one.
TEST_F(Access, ResumeAndLocalShortcutsAfterTheCentralAnswer) {
    reply_ = {200, R"({"ok":true,"installation_mode":"resume"})"};
    Resolve(kFirst);
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_THAT(runs_[0], testing::StartsWith("@inspect-resume "));

    // Without credentials a resume answer is the answer.
    EXPECT_EQ(Resolve("").installationMode, "resume");
    EXPECT_EQ(runs_.size(), 1u);
}

// Each worker answer is refused with its own message. A string "true" is not accepted as ok, an
// empty error text falls back to a generic message, and a non-empty error is passed through word
// for word.
TEST_F(Access, ShortcutAnswersAreChecked) {
    schoolContext_ = true;
    struct Case {
        std::string answer;
        std::string error;
    } cases[] = {
        // A worker's answer that is no object is refused where it is read.
        {"[1]", "Nieprawidłowy wynik instalatora."},
        // A confirmed run whose result is no inspection object.
        {R"({"ok":true,"result":[1]})", "Nie otrzymano potwierdzenia lokalnej instalacji."},
        {R"({"ok":true})", "Nie otrzymano potwierdzenia lokalnej instalacji."},
        {R"({"ok":false})", "Nie potwierdzono lokalnej instalacji."},
        {R"({"ok":"true","error":""})", "Nie potwierdzono lokalnej instalacji."},
        {R"({"ok":false,"error":"Serwer szkoły jest zatrzymany."})", "Serwer szkoły jest zatrzymany."},
    };
    for (const Case& c : cases) {
        workerAnswer_ = c.answer;
        EXPECT_EQ(ErrorOf([&] { Resolve(kTeacher); }), c.error) << c.answer;
    }
    // On the resume path the worker's result must be an object (7 is refused) and ok must be true.
    // These messages differ from those of the local path above.
    schoolContext_ = false;
    reply_ = {200, R"({"ok":true,"installation_mode":"resume"})"};
    workerAnswer_ = R"({"ok":true,"result":7})";
    EXPECT_EQ(ErrorOf([&] { Resolve(kFirst); }), "Nie otrzymano stanu zapisanej instalacji.");
    workerAnswer_ = R"({"ok":false})";
    EXPECT_EQ(ErrorOf([&] { Resolve(kFirst); }), "Nie potwierdzono zapisanej instalacji.");
}

// Known codes are translated. An unknown code uses the server's own error, or a generic text when
// that error is empty. A 500 status is refused even when ok is true. Non-JSON or non-object bodies
// name the HTTP status. A 65,600-character pad and a reply whose third field is set both end as
// the same invalid-response message.
TEST_F(Access, RefusalsAndBrokenAnswers) {
    struct Case {
        InstallerApiReply reply;
        std::string error;
    } cases[] = {
        {{403, R"({"ok":false,"code":"INSTALL_AUTH_INVALID","error":"zle"})"},
         "Nie potwierdzono adresu e-mail szkoły i PIN-u instalatora. Sprawdź oba pola i ponów logowanie."},
        {{200, R"({"ok":false,"code":"NOWY_KOD","error":"Szkoła zawieszona."})"}, "Szkoła zawieszona."},
        {{200, R"({"ok":false,"code":"NOWY_KOD","error":""})"}, "Kod nie został potwierdzony."},
        {{500, R"({"ok":true})"}, "Kod nie został potwierdzony."},
        {{401, R"({"ok":false,"code":"INSTALL_AUTH_REQUIRED"})"},
         "Podaj klucz szkoły, aktualny adres e-mail szkoły i PIN instalatora."},
        {{502, "<html>Bad gateway</html>"}, "VPS nie zwrócił poprawnej odpowiedzi (HTTP 502)."},
        {{200, R"(["ok"])"}, "VPS nie zwrócił poprawnej odpowiedzi (HTTP 200)."},
        {{200, R"({"ok":true,"pad":")" + std::string(65600, 'x') + R"("})"}, "Nieprawidłowa odpowiedź VPS."},
        {{200, "", true}, "Nieprawidłowa odpowiedź VPS."},
    };
    for (const Case& c : cases) {
        reply_ = c.reply;
        EXPECT_EQ(ErrorOf([&] { Resolve(kFirst); }), c.error) << c.reply.body.substr(0, 80);
    }
}

// The bound is counted in characters: 65,496 two-byte letters plus 28 characters of JSON make
// 65,524 characters but 131,020 bytes, and the reply is still accepted. The ASCII pad above is
// refused because it exceeds the character count.
TEST_F(Access, BodyBoundCountsCharacters) {
    // 65,536 characters of two bytes each: within the bound.
    std::string name;
    for (int i = 0; i < 65536 - 40; ++i) name += "ą";
    reply_ = {200, R"({"ok":true,"school_name":")" + name + R"("})"};
    EXPECT_EQ(Resolve(kFirst).schoolName, name);
}

// Key resolution accepts teacher authentication with components mode. A restore/resume or
// first/recovery pairing is refused as unsupported. When installation_mode is missing, the
// server's own error text is reported instead.
TEST_F(Access, KeyResolutionChecksTheModes) {
    reply_ = {200, R"({"ok":true,"authentication_mode":"teacher","installation_mode":"components"})"};
    EXPECT_EQ(ResolveSchoolKey(SecretText::Copy(kKey25), Seams()).installationMode, "components");
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"ok":true,"authentication_mode":"restore","installation_mode":"resume"})",
         "Serwer centralny nie obsługuje jeszcze rozpoznawania klucza."},
        {R"({"ok":true,"authentication_mode":"first","installation_mode":"recovery"})",
         "Serwer centralny nie obsługuje jeszcze rozpoznawania klucza."},
        {R"({"ok":true,"authentication_mode":"first","error":"Stara wersja API."})", "Stara wersja API."},
    };
    for (const Case& c : cases) {
        reply_ = {200, c.body};
        EXPECT_EQ(ErrorOf([&] { ResolveSchoolKey(SecretText::Copy(kKey25), Seams()); }), c.error) << c.body;
    }
}

// ---- the real transport against a loopback HTTPS installer API ---------------------

class InstallerApiOverHttps : public testing::Test {
protected:
    // The handler streams 8 × 65,536 spaces (524,288 bytes) for "GROW", redirects "MOVE" to
    // another path on the same host, and otherwise echoes the request body inside an ok object.
    // The net config maps the central host's port 443 to the loopback port and trusts the test CA,
    // so PostInstallerApi runs real TLS against this server.
    void SetUp() override {
        server_.Http().Post("/installer_api.php", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.body.find("GROW") != std::string::npos) {
                response.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                    std::string piece(65536, ' ');
                    for (int i = 0; i < 8 && sink.is_writable(); ++i) sink.write(piece.data(), piece.size());
                    sink.done();
                    return true;
                });
                return;
            }
            if (request.body.find("MOVE") != std::string::npos) {
                response.status = 302;
                response.set_header("Location", "https://" + host_ + "/elsewhere");
                return;
            }
            response.status = 200;
            response.set_content(R"({"ok":true,"echo":)" + request.body + "}", "application/json");
        });
        server_.Start();
        Json config = {{"connect_to", Json::array({host_ + ":443:127.0.0.1:" + std::to_string(server_.Port())})},
                       {"ca_file", test::WriteTempFile("access-ca.pem", authority_.Pem()).string()}};
        env_.emplace(net::kNetConfigVariable, test::WriteTempFile("access-net.json", WriteJson(config)).string());
    }

    // Members are initialised in declaration order, and that order matters: the leaf certificate
    // uses host_ and authority_, and the server is built from the leaf.
    const std::string host_ = std::string(net::CentralPlatformHost());
    test::TestCertificate authority_ = test::MakeCertificate({.commonName = "Korvane Test CA", .authority = true});
    test::TestCertificate leaf_ = test::MakeCertificate({.commonName = host_, .dnsNames = {host_}}, &authority_);
    test::LoopbackServer server_{leaf_};
    std::optional<test::ScopedEnv> env_;
    // Proxy variables are cleared for the fixture's lifetime so the connection goes straight to
    // the loopback server.
    test::ScopedEnv noProxy_{"https_proxy", std::nullopt};
    test::ScopedEnv noProxy2_{"HTTPS_PROXY", std::nullopt};
    test::ScopedEnv noProxy3_{"ALL_PROXY", std::nullopt};
};

// The real transport is used here. The echoed body shows that the key was sent, and the server saw
// a single request with a JSON content type.
TEST_F(InstallerApiOverHttps, PostsJsonAndReadsTheAnswer) {
    AccessSeams seams;
    std::string echoed;
    seams.schoolContextExists = [] { return false; };
    seams.post = [&](std::string_view body) {
        InstallerApiReply reply = PostInstallerApi(body);
        echoed = reply.body;
        return reply;
    };
    const TAccessAnswer answer = ResolveAccess(SecretText::Copy(kKey25), SecretText::Copy(kFirst), seams);
    EXPECT_TRUE(answer.ok);
    auto parsed = TryParseJson(echoed);
    ASSERT_TRUE(parsed) << echoed;
    EXPECT_EQ((*parsed)["echo"]["code"], kKey25);
    auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
}

// A 302 comes back as the reply, and the server saw one request, so the redirect was not followed.
// The growing body is marked too large and kept at no more than three times the limit rather than
// read whole.
TEST_F(InstallerApiOverHttps, RedirectIsNotFollowedAndGrowthIsCut) {
    InstallerApiReply moved = PostInstallerApi(R"({"action":"MOVE"})");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(server_.Seen().size(), 1u);

    InstallerApiReply grown = PostInstallerApi(R"({"action":"GROW"})");
    EXPECT_TRUE(grown.tooLarge);
    EXPECT_LE(grown.body.size(), 3u * kInstallerApiBodyLimit);
}

// Without ca_file the test CA is not trusted, so the handshake fails with the quoted transport
// message and the handler never sees a request.
TEST_F(InstallerApiOverHttps, UntrustedServerIsATransportError) {
    env_.reset();
    Json config = {{"connect_to", Json::array({host_ + ":443:127.0.0.1:" + std::to_string(server_.Port())})}};
    env_.emplace(net::kNetConfigVariable, test::WriteTempFile("access-net2.json", WriteJson(config)).string());
    EXPECT_EQ(ErrorOf([] { PostInstallerApi("{}"); }),
              "Windows nie potwierdzil bezpiecznego polaczenia z serwerem. (Windows 12175)");
    EXPECT_TRUE(server_.Seen().empty());
}

// ---- checks ------------------------------------------------------------------------------

TEST(Verdicts, FourLinesFromTheChecksObject) {
    // Each of the four keys must be exactly "PASS": "pass" counts as unconfirmed. The lines are
    // joined with CR LF, and a null, non-object or empty checks object makes all four unconfirmed.
    const std::string unconfirmed = "NIEPOTWIERDZONY — sprawdź wynik kontroli";
    auto Lines = [](const char* json) {
        const auto checks = TryParseJson(json);
        return VerdictLines(ParseResultChecks(&*checks));
    };
    EXPECT_EQ(Lines(R"({"server":"PASS","database":"PASS","vps":"pass","lan":"FAIL"})"), "Serwer KORVANE: GOTOWY\r\nBaza szkolna: GOTOWA\r\nPołączenie z VPS: " +
                                          unconfirmed + "\r\nDostęp z sieci szkoły: " + unconfirmed);
    EXPECT_EQ(Lines(R"({"server":"PASS","database":"PASS","vps":"PASS","lan":"PASS"})"),
              "Serwer KORVANE: GOTOWY\r\nBaza szkolna: GOTOWA\r\nPołączenie z VPS: GOTOWE\r\nDostęp z sieci szkoły: "
              "GOTOWY");
    const std::string none = "Serwer KORVANE: " + unconfirmed + "\r\nBaza szkolna: " + unconfirmed +
                             "\r\nPołączenie z VPS: " + unconfirmed + "\r\nDostęp z sieci szkoły: " + unconfirmed;
    EXPECT_EQ(VerdictLines(ParseResultChecks(nullptr)), none);
    EXPECT_EQ(Lines(R"(["PASS"])"), none);
    EXPECT_EQ(Lines("{}"), none);
}

// Sizes are counted in 1024³ bytes with a decimal comma. 12 GiB + 512 MiB shows as 12,5, and 10⁹
// bytes (about 0.93 GiB) shows as 0,9.
TEST(DiskFigure, OneDecimalWithAComma) {
    EXPECT_EQ(FreeDiskLine(0), "Wolne miejsce na dysku instalacji: 0,0 GB.");
    EXPECT_EQ(FreeDiskLine(12ULL * 1024 * 1024 * 1024 + 512ULL * 1024 * 1024),
              "Wolne miejsce na dysku instalacji: 12,5 GB.");
    EXPECT_EQ(FreeDiskLine(1000ULL * 1000 * 1000), "Wolne miejsce na dysku instalacji: 0,9 GB.");
}

class ComputerCheck : public testing::Test {
protected:
    // Preflight counts its calls and throws ESetupNativeRuntimeError when preflightError_ is set.
    // The release check records the channel it is given and throws SetupError when httpsError_ is
    // set.
    ComputerCheckSeams Seams() {
        ComputerCheckSeams seams;
        seams.architecture = [this] { return architecture_; };
        seams.preflight = [this] {
            ++preflights_;
            if (!preflightError_.empty()) throw ESetupNativeRuntimeError(preflightError_);
        };
        seams.freeDiskBytes = [this] { return disk_; };
        seams.onBattery = [this] { return battery_; };
        seams.releaseCheck = [this](std::string_view channel) {
            channel_ = channel;
            if (!httpsError_.empty()) throw SetupError(httpsError_);
        };
        return seams;
    }

    std::string architecture_ = "x64";
    int preflights_ = 0;
    std::string preflightError_;
    // 20 GiB by default, which the ready report shows as "20,0 GB".
    std::optional<std::uint64_t> disk_ = 20ULL * 1024 * 1024 * 1024;
    bool battery_ = false;
    std::string httpsError_;
    std::string channel_;
};

// A ready computer gets five CR LF lines and a true verdict, and the channel passes unchanged to
// the release check.
TEST_F(ComputerCheck, ReadyComputer) {
    TCheckResult result = CheckComputer("beta", Seams());
    EXPECT_TRUE(result.verdict);
    EXPECT_EQ(result.report,
              "Windows 64-bit: potwierdzony.\r\nSkładnik instalacyjny Windows 64-bit: sprawdzony.\r\n"
              "Wolne miejsce na dysku instalacji: 20,0 GB.\r\n"
              "Publiczne HTTPS KORVANE: dostępne. WireGuard powstanie podczas instalacji.\r\n"
              "Zalecane: stabilne LAN i wyłączone usypianie w czasie dostępności. Ustawień zasilania nie zmieniono.");
    EXPECT_EQ(channel_, "beta");
}

// A 32-bit machine ends the check at once: the preflight is never called, and the report is the
// single refusal line.
TEST_F(ComputerCheck, ThirtyTwoBitStopsAtOnce) {
    architecture_ = "x86";
    TCheckResult result = CheckComputer("stable", Seams());
    EXPECT_FALSE(result.verdict);
    EXPECT_EQ(result.report, "Ta paczka KorvaneDB wymaga komputera Windows x64.");
    EXPECT_EQ(preflights_, 0);
}

// When the preflight fails, its message alone is the report.
TEST_F(ComputerCheck, PreflightFailureIsTheWholeReport) {
    preflightError_ = "Brak składnika.";
    TCheckResult result = CheckComputer("stable", Seams());
    EXPECT_FALSE(result.verdict);
    EXPECT_EQ(result.report, "Brak składnika.");
}

// Running on battery adds a warning line but keeps the verdict true. An unknown disk size and an
// HTTPS failure each add a line and make the verdict false, and the report still ends with the
// power-settings note.
TEST_F(ComputerCheck, DiskAndHttpsDecideBatteryOnlyWarns) {
    battery_ = true;
    TCheckResult onBattery = CheckComputer("stable", Seams());
    EXPECT_TRUE(onBattery.verdict);
    EXPECT_THAT(onBattery.report, HasSubstr("\r\nKomputer korzysta z baterii. Do stałej pracy podłącz zasilanie.\r\n"));

    disk_.reset();
    httpsError_ = "Brak sieci.";
    TCheckResult failing = CheckComputer("stable", Seams());
    EXPECT_FALSE(failing.verdict);
    EXPECT_THAT(failing.report, HasSubstr("\r\nNie udało się sprawdzić dysku instalacji.\r\n"));
    EXPECT_THAT(failing.report, HasSubstr("\r\nBrak połączenia HTTPS z platformą: Brak sieci.\r\n"));
    EXPECT_THAT(failing.report, testing::EndsWith("Ustawień zasilania nie zmieniono."));
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty text.
std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TunnelCheck, ReportAndOneLogLinePerCheck) {
    auto folder = test::WriteTempFile("tunnel-probe-marker", "").parent_path() / "tunnel-check";
    std::filesystem::remove_all(folder);
    TunnelCheckSeams seams;
    seams.logPath = folder / "logs" / "KorvaneSETUP-tunnel.log";
    platform::ManualClock clock;
    using namespace std::chrono;
    clock.SetWallTime({sys_days{year{2025} / 1 / 2} + 2h + 4min + 5s + 6ms, 60min});
    seams.clock = &clock;

    // A successful probe reports its elapsed time, here 42 ms, with no error.
    seams.probe = [](std::uint32_t& elapsed, std::string& error) {
        elapsed = 42;
        error.clear();
        return true;
    };
    TCheckResult ok = CheckTunnel(seams);
    EXPECT_TRUE(ok.verdict);
    EXPECT_EQ(ok.report,
              "Połączenie z prywatnym VPS: dostępne.\r\nPróba HTTP potwierdziła odpowiedź VPS. Odbiór wymaga także "
              "kontroli połączenia VPS do SRV.\r\nhttp://10.50.0.1:8788/tunnel/health\r\nCzas odpowiedzi: 42 ms");

    // Every CR and LF in the error becomes a space, so "linia1\r\nlinia2\n" turns into 15
    // characters. The line is then cut to 1024 characters, which leaves 1009 x's.
    seams.probe = [](std::uint32_t& elapsed, std::string& error) {
        elapsed = 7;
        error = "linia1\r\nlinia2\n" + std::string(2000, 'x');
        return false;
    };
    TCheckResult failed = CheckTunnel(seams);
    EXPECT_FALSE(failed.verdict);
    const std::string oneLine = "linia1  linia2 " + std::string(1024 - 15, 'x');
    EXPECT_EQ(failed.report,
              "Nie potwierdzono połączenia z VPS przez WireGuard.\r\nNie otrzymano poprawnego potwierdzenia z serwera "
              "centralnego.\r\nhttp://10.50.0.1:8788/tunnel/health\r\nCzas odpowiedzi: 7 ms\r\n" +
                  oneLine);

    // A thrown SetupError ends the report as "SetupError: <message>", and its log line shows 0 ms
    // because the probe never set the elapsed time.
    seams.probe = [](std::uint32_t&, std::string&) -> bool { throw SetupError("Awaria próby."); };
    TCheckResult thrown = CheckTunnel(seams);
    EXPECT_FALSE(thrown.verdict);
    EXPECT_THAT(thrown.report, testing::EndsWith("\r\nSetupError: Awaria próby."));

    // Each check appends one CR LF line: time, result, elapsed time, URL and detail. A success has
    // no detail, which leaves a trailing space.
    EXPECT_EQ(ReadAll(seams.logPath),
              "2025-01-02 03:04:05.006 wynik=ON czas=42 ms http://10.50.0.1:8788/tunnel/health \r\n"
              "2025-01-02 03:04:05.006 wynik=NIEPOTWIERDZONE czas=7 ms http://10.50.0.1:8788/tunnel/health " +
                  oneLine +
                  "\r\n"
                  "2025-01-02 03:04:05.006 wynik=NIEPOTWIERDZONE czas=0 ms http://10.50.0.1:8788/tunnel/health "
                  "SetupError: Awaria próby.\r\n");

    // A full log moves aside before the next line.
    std::ofstream(seams.logPath, std::ios::binary | std::ios::trunc) << std::string(262145, 'o');
    // A log of 262,145 bytes, one more than 256 KiB, is moved to the .previous name before the
    // next line, so the new log starts with this failing entry (the probe still throws).
    CheckTunnel(seams);
    EXPECT_EQ(std::filesystem::file_size(folder / "logs" / "KorvaneSETUP-tunnel.previous.log"), 262145u);
    EXPECT_THAT(ReadAll(seams.logPath), testing::StartsWith("2025-01-02 03:04:05.006 wynik=NIEPOTWIERDZONE"));

    // A log that cannot be written is named in the report; the verdict stands.
    std::ofstream(folder / "logs" / "blocker");
    // A regular file named "blocker" stands where a folder is needed, so the log cannot be
    // written. The report names this, and the verdict stays true.
    seams.logPath = folder / "logs" / "blocker" / "x.log";
    seams.probe = [](std::uint32_t& elapsed, std::string& error) {
        elapsed = 1;
        error.clear();
        return true;
    };
    TCheckResult unlogged = CheckTunnel(seams);
    EXPECT_TRUE(unlogged.verdict);
    EXPECT_THAT(unlogged.report, HasSubstr("\r\nNie udało się zapisać logu: "));
}

// The start seam gets the new path, "--channel=<channel>" and a 750 ms wait. If the started
// installer ends at once, this throws. An empty path means nothing is started and only the message
// is returned, and a non-object answer is refused.
TEST(InstallerUpdate, StartsTheNewerInstallerWithItsChannel) {
    std::vector<std::string> started;
    bool endsAtOnce = false;
    std::string answer = R"({"path":"/opt/new/KorvaneSETUP.exe","message":"Dostępna nowsza wersja."})";
    UpdateInstallerSeams seams;
    seams.preflight = [] {};
    seams.updateCheck = [&](std::string_view) { return answer; };
    seams.start = [&](const std::filesystem::path& path, const std::string& argument, std::chrono::milliseconds wait) {
        started.push_back(path.string() + " " + argument + " " + std::to_string(wait.count()));
        return InstallerStartResult{endsAtOnce};
    };

    TInstallerUpdate update = UpdateInstaller("beta", seams);
    EXPECT_TRUE(update.started);
    EXPECT_EQ(update.message, "Dostępna nowsza wersja.");
    EXPECT_EQ(started, std::vector<std::string>{"/opt/new/KorvaneSETUP.exe --channel=beta 750"});

    endsAtOnce = true;
    EXPECT_EQ(ErrorOf([&] { UpdateInstaller("beta", seams); }),
              "Nowy instalator zakończył się przed uruchomieniem. Kod szkoły nie został pobrany.");

    answer = R"({"path":"","message":"SETUP jest aktualny."})";
    TInstallerUpdate current = UpdateInstaller("stable", seams);
    EXPECT_FALSE(current.started);
    EXPECT_EQ(current.message, "SETUP jest aktualny.");

    answer = "[]";
    EXPECT_EQ(ErrorOf([&] { UpdateInstaller("stable", seams); }), "Nieprawidłowy wynik kontroli aktualizacji SETUP.");

    seams.preflight = [] { throw ESetupNativeRuntimeError("Preflight."); };
    // A preflight exception is not turned into a SetupError message; it leaves UpdateInstaller
    // with its own type, so EXPECT_THROW is used instead of ErrorOf.
    EXPECT_THROW(UpdateInstaller("stable", seams), ESetupNativeRuntimeError);
}

// No start seam is given here, so the real start is used. /bin/true exits within the wait, and
// that counts as an installer that ended before running.
TEST(InstallerUpdate, RealStartNoticesAnInstallerThatEndsAtOnce) {
    // /bin/true stands in for a new installer that exits before it runs.
    UpdateInstallerSeams seams;
    seams.preflight = [] {};
    seams.updateCheck = [](std::string_view) { return std::string(R"({"path":"/bin/true","message":""})"); };
    EXPECT_EQ(ErrorOf([&] { UpdateInstaller("stable", seams); }),
              "Nowy instalator zakończył się przed uruchomieniem. Kod szkoły nie został pobrany.");
}

}  // namespace
}  // namespace korvane
