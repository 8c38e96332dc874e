/*
 * Checks how TRY unwraps a result or leaves the enclosing function with its error. Small helper
 * functions hold the TRY uses, because TRY returns from the function it stands in and so cannot
 * sit directly in a test body. The tests call these helpers and look at the value or error that
 * comes out, for string errors, move-only values and a lock's own error type.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/guarded.h"

namespace korvane {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Err("NOT_A_DIGIT");
    return c - '0';
}

Result<void> require_even(int n) {
    if (n % 2 != 0) return Err("ODD");
    return {};
}

Result<int> double_even_digit(char c) {
    int n = TRY(parse_digit(c));
    // There is no value to keep here; the statement matters only for its early return. '3' parses
    // to 3 and leaves here with "ODD", while '4' goes on to give 8.
    TRY(require_even(n));
    return n * 2;
}

Result<void> check_digit(char c) {
    // The parsed int is dropped, and an error passes from a Result<int> into a Result<void>.
    TRY(parse_digit(c));
    return {};
}

// Only a Result is one: not its value, its error or another Expected.
static_assert(IsResult<Result<int>>::value && IsResult<Result<void>>::value);
static_assert(!IsResult<int>::value && !IsResult<std::string>::value && !IsResult<Expected<int, int>>::value);

TEST(Result, TryPassesValuesOnAndReturnsTheFirstError) {
    static const struct {
        char input;
        bool ok;
        int value;
        const char* error;
    } cases[] = {
        {'4', true, 8, ""},
        {'x', false, 0, "NOT_A_DIGIT"},  // fails in the first TRY
        {'3', false, 0, "ODD"},          // fails in the Result<void> TRY
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Result<int> r = double_even_digit(c.input);
        // A fatal check, so that a mismatch ends the test before the value or error of the wrong
        // state is read.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(check_digit('1').has_value());
    EXPECT_EQ(check_digit('a').error(), "NOT_A_DIGIT");
}

Result<std::unique_ptr<int>> make_box(int n) {
    return std::make_unique<int>(n);
}

Result<int> unbox() {
    // A unique_ptr cannot be copied, so this compiles only if TRY moves the value out.
    std::unique_ptr<int> box = TRY(make_box(7));
    return *box;
}

TEST(Result, TryMovesMoveOnlyValuesOut) {
    EXPECT_EQ(*unbox(), 7);
}

// TRY works for other error types too, here the poisoned-lock error.
Expected<int, LockPoisoned> read_guarded(Guarded<int>& guarded) {
    int value = TRY(guarded.with_lock([](int& v) { return v; }));
    return value + 1;
}

TEST(Result, TryCarriesNonStringErrors) {
    Guarded<int> guarded(41);
    EXPECT_EQ(*read_guarded(guarded), 42);
    // The exception reaches the caller and also poisons the guard, so the same read that gave 42
    // above fails below. The order of these three checks matters.
    EXPECT_THROW(guarded.with_lock([](int&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(read_guarded(guarded).has_value());
}

TEST(Result, ValueOrAndStringValues) {
    Result<std::string> text = std::string("ok");
    Result<std::string> failed = Err("BAD");
    EXPECT_EQ(text.value_or("fallback"), "ok");
    EXPECT_EQ(failed.value_or("fallback"), "fallback");
    EXPECT_EQ(failed.error(), "BAD");
}

}  // namespace
}  // namespace korvane
