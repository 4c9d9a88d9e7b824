/*
 * Tests the error types. DescribeError prefixes the kind name, and any other std::exception is
 * named Exception. With fills a JSON data map and returns the error, so calls chain. A thrown
 * derived error keeps its kind and the source location where it was raised.
 */
#include "common/Errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane {
namespace {

TEST(Errors, DescribeNamesTheKind) {
    EXPECT_EQ(DescribeError(SetupError("Brak pliku.")), "SetupError: Brak pliku.");
    EXPECT_EQ(DescribeError(ESetupWorkerNotStarted("Nie uruchomiono.")), "ESetupWorkerNotStarted: Nie uruchomiono.");
    EXPECT_EQ(DescribeError(ESetupNativeRuntimeError("x")), "ESetupNativeRuntimeError: x");
    EXPECT_EQ(DescribeError(ESetupUpdateAvailable("y")), "ESetupUpdateAvailable: y");
    EXPECT_EQ(DescribeError(std::runtime_error("z")), "Exception: z");
}

TEST(Errors, WithFillsTheDataMapInOrder) {
    SetupError error("Niezgodny SHA-256 lub rozmiar paczki.");
    EXPECT_TRUE(error.Data().is_object());
    EXPECT_TRUE(error.Data().empty());
    // Setting setup_retry again replaces its value but keeps its first position, so the map ends
    // with setup_retry before api_code.
    error.With("setup_retry", "not_submitted").With("api_code", 409).With("setup_retry", "unknown");
    EXPECT_EQ(error.Data(), (Json{{"setup_retry", "unknown"}, {"api_code", 409}}));
    EXPECT_STREQ(error.what(), "Niezgodny SHA-256 lub rozmiar paczki.");
}

TEST(Errors, ThrowWithKeepsTheKindAndTheThrowSite) {
    // Two lines below is the throw expression, whose location Where() must report.
    const int line = __LINE__ + 2;
    try {
        throw ESetupUpdateAvailable("Nowa wersja.").With("setup_update_available", true);
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.Kind(), "ESetupUpdateAvailable");
        // Because With keeps the derived type, the thrown object is still ESetupUpdateAvailable
        // and not a plain SetupError.
        EXPECT_NE(dynamic_cast<const ESetupUpdateAvailable*>(&error), nullptr);
        EXPECT_EQ(error.Data()["setup_update_available"], true);
        EXPECT_EQ(error.Where().line(), static_cast<unsigned>(line));
        EXPECT_NE(std::string(error.Where().file_name()).find("ErrorsTest.cpp"), std::string::npos);
    }
}

}  // namespace
}  // namespace korvane
