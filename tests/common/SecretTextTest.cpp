/*
 * Checks that SecretText holds a secret that cannot be copied implicitly, wipes the storage it
 * takes from or leaves behind, and compares by content, then checks that Outcome holds either a
 * value or a Failure with its three fields. The wipe checks keep a raw pointer into a source's
 * buffer before the move and read it afterwards, so each source is a short text and the source
 * object stays alive while the pointer is read.
 */
#include "common/Outcome.h"
#include "common/SecretText.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace korvane {
namespace {

static_assert(!std::is_copy_constructible_v<SecretText>, "a secret is copied only through Clone()");
static_assert(!std::is_copy_assignable_v<SecretText>);
// Moves must not throw, so a SecretText can be moved where a noexcept move is required.
static_assert(std::is_nothrow_move_constructible_v<SecretText>);

// True only when each of the first size bytes is zero.
bool Wiped(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

TEST(SecretText, TakingATextWipesWhatTheSourceKeptInline) {
    std::string pin = "1234";  // short enough for the string's inline buffer
    const char* inline_ = pin.data();
    SecretText secret(std::move(pin));
    EXPECT_EQ(secret.View(), "1234");
    EXPECT_TRUE(Wiped(inline_, 4));
}

TEST(SecretText, AMoveLeavesTheSourceEmptyAndWiped) {
    SecretText source = SecretText::Copy("4321");
    const char* inline_ = source.View().data();
    SecretText target(std::move(source));
    EXPECT_EQ(target.View(), "4321");
    EXPECT_TRUE(source.Empty());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_TRUE(Wiped(inline_, 4));

    // The target already holds a longer, heap-held text, so the assignment must replace it with
    // the shorter one.
    SecretText assigned = SecretText::Copy("a much longer password that lives on the heap");
    assigned = std::move(target);
    EXPECT_EQ(assigned.View(), "4321");
    EXPECT_TRUE(target.Empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretText, CloneIsAnIndependentCopyAndClearWipes) {
    SecretText original = SecretText::Copy("hasło nauczyciela");
    SecretText copy = original.Clone();
    original.Clear();
    EXPECT_TRUE(original.Empty());
    EXPECT_EQ(copy.View(), "hasło nauczyciela");
    EXPECT_TRUE(copy.Equals("hasło nauczyciela"));
    EXPECT_FALSE(copy.Equals("hasło"));
    EXPECT_FALSE(copy.Equals("hasło nauczyciela!"));
    EXPECT_TRUE(SecretText().Equals(""));
}

TEST(Outcome, HoldsEitherTheValueOrTheFailure) {
    Outcome<int> value = 7;
    ASSERT_TRUE(value.Ok());
    EXPECT_EQ(value.Value(), 7);

    Outcome<int> failed = Failure{"Nie otrzymano wyniku instalacji.", "accepted", "INSTALL_SESSION"};
    ASSERT_FALSE(failed.Ok());
    EXPECT_EQ(failed.Error().message, "Nie otrzymano wyniku instalacji.");
    EXPECT_EQ(failed.Error().retryState, "accepted");
    EXPECT_EQ(failed.Error().apiCode, "INSTALL_SESSION");
    // A Failure built from a message alone gets the retry state "unknown".
    EXPECT_EQ(Failure{"x"}.retryState, "unknown");
}

}  // namespace
}  // namespace korvane
