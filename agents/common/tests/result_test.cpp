#include "quorvalin_common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvalin_common {
namespace {

Result<int> parse_positive(int v)
{
    if (v <= 0) {
        return fail("not positive");
    }
    return v;
}

TEST(Result, CarriesValueOrError)
{
    auto good = parse_positive(3);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);

    auto bad = parse_positive(-1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "not positive");
    EXPECT_TRUE(bad.error().causes().empty());
}

TEST(Result, ContextLayersOutermostFirst)
{
    auto bad = parse_positive(0).context("Failed to read").context("Failed to load");
    ASSERT_FALSE(bad.ok());
    const std::vector<std::string> expected{"Failed to load", "Failed to read", "not positive"};
    EXPECT_EQ(bad.error().chain(), expected);
    EXPECT_EQ(bad.error().message(), "Failed to load");
    ASSERT_EQ(bad.error().causes().size(), 2u);
    EXPECT_EQ(bad.error().causes()[0], "Failed to read");

    // Context on success changes nothing.
    EXPECT_EQ(*parse_positive(4).context("unused"), 4);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid)
{
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
    ASSERT_TRUE(owned.ok());
    auto p = std::move(owned).value();
    EXPECT_EQ(*p, 7);

    Result<void> done;
    EXPECT_TRUE(done.ok());
    Result<void> failed = fail(Error{"outer", "inner"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().causes()[0], "inner");
}

// A value type equal to the error type stays unambiguous.
TEST(Result, ValueOfErrorType)
{
    Result<std::string, std::string> r = std::string("value");
    EXPECT_TRUE(r.ok());
    Result<std::string, std::string> e = Failure<std::string>{"error"};
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "error");
}

// An error type with no empty state still works for operations without a value.
TEST(Result, VoidWithErrorWithoutDefault)
{
    struct Refusal {
        explicit Refusal(int c) : code(c) {}
        int code;
    };
    Result<void, Refusal> done;
    EXPECT_TRUE(done.ok());
    Result<void, Refusal> refused = Failure<Refusal>{Refusal(7)};
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 7);
}

} // namespace
} // namespace quorvalin_common
