/*
 * Tests the question exchange through one folder. A request file holds a protected JSON request,
 * and ServeCloseQuestion or ServeDatabaseQuestion answers it through a callback and writes a
 * protected response file. The fixture writes requests through ProtectText. It reads responses by
 * checking the UTF-8 byte-order mark, dropping its three bytes, unprotecting and parsing the rest.
 * The tests cover a single answer per request, the default answers when the callback is null,
 * doing nothing when there is no request, and the SetupError messages for malformed or oversized
 * requests.
 */
#include "backend/uSetupExchange.h"
#include "backend/uSetupProtect.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A 32-digit lowercase hex id. The malformed-request table shows that the uppercase form and a
// short id are refused.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

class Exchange : public testing::Test {
protected:
    test::TempRoot root;
    fs::path folder = root.Path();

    void WriteRequest(const char* file, const std::string& plain) {
        // Binary mode keeps the protected text byte-exact, with no line-ending translation.
        std::ofstream(folder / file, std::ios::binary) << ProtectText(plain);
    }
    Json ReadResponse(const char* file) {
        std::ifstream in(folder / file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string value = text.str();
        EXPECT_TRUE(value.starts_with("\xEF\xBB\xBF")) << "written with a byte-order mark";
        // The dereference assumes the response parses; a response that does not parse fails the
        // test by undefined access, not by an assertion.
        return *TryParseJson(UnprotectText(value.substr(3)).View());
    }
};

TEST_F(Exchange, CloseQuestionAskedOnceAndAnswered) {
    WriteRequest("close-request.dpapi", std::string("{\"id\":\"") + kId + "\",\"message\":\"Zamknąć KorvaneADM?\"}");
    std::vector<std::string> asked;
    auto yes = [&](const std::string& m) { asked.push_back(m); return true; };
    ServeCloseQuestion(folder, yes);
    // The response already written for this request stops a second question, so the callback runs
    // once.
    ServeCloseQuestion(folder, yes);  // answered already: not asked again
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "Zamknąć KorvaneADM?");
    Json answer = ReadResponse("close-response.dpapi");
    EXPECT_EQ(WriteJson(answer), std::string("{\"id\":\"") + kId + "\",\"approved\":true}");
    // The answer is written without leaving a .tmp file beside the response.
    EXPECT_FALSE(fs::exists(folder / "close-response.dpapi.tmp"));
}

TEST_F(Exchange, NoCallbackAnswersNoAndCancel) {
    WriteRequest("close-request.dpapi", std::string("{\"id\":\"") + kId + "\",\"message\":\"m\"}");
    WriteRequest("database-request.dpapi", std::string("{\"id\":\"") + kId + "\",\"message\":\"m\"}");
    // With a null callback, the close question is answered approved false and the database
    // question with an empty password.
    ServeCloseQuestion(folder, nullptr);
    ServeDatabaseQuestion(folder, nullptr);
    EXPECT_FALSE(ReadResponse("close-response.dpapi")["approved"].get<bool>());
    EXPECT_EQ(ReadResponse("database-response.dpapi")["password"], "");
}

TEST_F(Exchange, DatabaseQuestionCarriesThePassword) {
    WriteRequest("database-request.dpapi", std::string("{\"id\":\"") + kId + "\",\"message\":\"Hasło bazy\"}");
    // The password from the returned SecretText is written into the response together with the
    // request's id, and non-ASCII letters survive the round trip.
    ServeDatabaseQuestion(folder, [](const std::string&) { return SecretText::Copy("Sekret-ż1"); });
    Json answer = ReadResponse("database-response.dpapi");
    EXPECT_EQ(answer["id"], kId);
    EXPECT_EQ(answer["password"], "Sekret-ż1");
}

TEST_F(Exchange, NothingToDoWithoutRequest) {
    bool asked = false;
    ServeCloseQuestion(folder, [&](const std::string&) { return asked = true; });
    EXPECT_FALSE(asked);
    EXPECT_FALSE(fs::exists(folder / "close-response.dpapi"));
}

// Text that is not JSON, or JSON that is not an object, gives one close message. An uppercase,
// short or missing id, or an empty message, gives the other. The database question has one message
// for every case.
TEST_F(Exchange, RefusalsOfMalformedRequests) {
    struct Case {
        std::string plain;
        const char* close;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const Case cases[] = {
        {"[1,2]", "Brak listy programów do zamknięcia."},
        {"nie json", "Brak listy programów do zamknięcia."},
        {"{\"id\":\"" + upper + "\",\"message\":\"m\"}", "Nieprawidłowe potwierdzenie zamknięcia programów."},
        {std::string("{\"id\":\"") + kId + "\",\"message\":\"\"}", "Nieprawidłowe potwierdzenie zamknięcia programów."},
        {"{\"id\":\"abc\",\"message\":\"m\"}", "Nieprawidłowe potwierdzenie zamknięcia programów."},
        {"{\"message\":\"m\"}", "Nieprawidłowe potwierdzenie zamknięcia programów."},
    };
    for (const auto& c : cases) {
        // Both requests are deleted before each case, so every case starts from its own files
        // only.
        fs::remove(folder / "close-request.dpapi");
        fs::remove(folder / "database-request.dpapi");
        WriteRequest("close-request.dpapi", c.plain);
        WriteRequest("database-request.dpapi", c.plain);
        try {
            ServeCloseQuestion(folder, nullptr);
            ADD_FAILURE() << "accepted " << c.plain;
        } catch (const SetupError& e) {
            EXPECT_STREQ(e.what(), c.close) << c.plain;
        }
        try {
            ServeDatabaseQuestion(folder, nullptr);
            ADD_FAILURE() << "accepted " << c.plain;
        } catch (const SetupError& e) {
            EXPECT_STREQ(e.what(), "Nieprawidłowe żądanie hasła bazy.") << c.plain;
        }
    }
}

TEST_F(Exchange, OversizedRequestRefused) {
    // 32769 plain, unprotected bytes are refused with a message of their own, different from those
    // in the malformed-request table.
    std::ofstream(folder / "close-request.dpapi") << std::string(32769, 'A');
    try {
        ServeCloseQuestion(folder, nullptr);
        ADD_FAILURE();
    } catch (const SetupError& e) {
        EXPECT_STREQ(e.what(), "Nieprawidłowe żądanie zamknięcia programów.");
    }
}

}  // namespace
}  // namespace korvane
