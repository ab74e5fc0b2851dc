// The shared result types: what converts into them and how failures travel
// through the forwarding helpers.
#include "orvik/common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using orvik::ErrorCode;
using Status = orvik::Status<ErrorCode>;
// Status and Result are fixed to ErrorCode here; the last test uses other error types directly.
template <class T>
using Result = orvik::Result<T, ErrorCode>;

constexpr ErrorCode FIRST{"FIRST"};
constexpr ErrorCode SECOND{"SECOND"};

// There are three ways out. A bare ErrorCode converts into a failed Result, fail wraps one
// explicitly, and a string converts into a success.
Result<std::string> name_of(int n) {
    if (n < 0) return FIRST;
    if (n == 0) return orvik::fail(SECOND);
    return "item-" + std::to_string(n);
}

// ORVIK_RETURN_IF_ERROR hands the failure of name_of back from check unchanged, and otherwise
// falls through to success.
Status check(int n) {
    ORVIK_RETURN_IF_ERROR(name_of(n));
    return Status::success();
}

// For 7 the name is "item-7", so the length is 6; for 12 it is "item-12", so 7. A negative input
// fails in name_of before check runs.
Result<std::size_t> length_of(int n) {
    ORVIK_ASSIGN_OR_RETURN(std::string name, name_of(n));
    ORVIK_RETURN_IF_ERROR(check(n));
    return name.size();
}

Result<std::unique_ptr<int>> boxed(int n) {
    if (n < 0) return FIRST;
    return std::make_unique<int>(n);
}

// ASSIGN_OR_RETURN also assigns to a variable declared earlier. The unique_ptr can only be moved
// into box.
Result<int> unboxed(int n) {
    std::unique_ptr<int> box;
    ORVIK_ASSIGN_OR_RETURN(box, boxed(n));
    return *box;
}

TEST(CommonResult, FailuresTravelThroughTheHelpersUnchanged) {
    struct Case {
        int input;
        bool ok;
        ErrorCode error;
        std::size_t length;
    };
    const Case cases[] = {{-1, false, FIRST, 0}, {0, false, SECOND, 0}, {7, true, {}, 6}, {12, true, {}, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Result<std::size_t> r = length_of(c.input);
        ASSERT_EQ(r.ok(), c.ok);
        EXPECT_EQ(check(c.input).ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.length);
            EXPECT_TRUE(r.status().ok());
        } else {
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(r.status().error(), c.error);
            EXPECT_EQ(check(c.input).error(), c.error);
        }
    }
}

// Status and Result take any error type. Here an enum value converts into a failure, and an int
// converts into a success.
TEST(CommonResult, MoveOnlyValuesAndOtherErrorTypes) {
    EXPECT_EQ(*unboxed(5), 5);
    EXPECT_EQ(unboxed(-5).error(), FIRST);

    enum class Fault { Missing, Denied };
    orvik::Result<int, Fault> missing = Fault::Missing;
    orvik::Result<int, Fault> three = 3;
    orvik::Status<Fault> denied = Fault::Denied;
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error(), Fault::Missing);
    EXPECT_EQ(*three, 3);
    EXPECT_FALSE(denied);
    EXPECT_EQ(denied.error(), Fault::Denied);
}

}  // namespace
