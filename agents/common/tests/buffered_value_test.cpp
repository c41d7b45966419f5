/*
 * Checks the value tree that JsonReader builds from a text: pair order, number kinds, and which
 * strings borrow from that text. The read helper parses the fixtures, and the tests then walk the
 * tree or compare it with one made by hand.
 */
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvalin_common {
namespace {

// The result may point into text, so the caller keeps that text alive until it is done or has
// called detach. A parse failure fails the test and yields a default value.
BufferedValue read(std::string_view text)
{
    JsonReader r(text);
    auto v = r.read_buffered();
    EXPECT_TRUE(v.ok()) << (v ? "" : v.error().text());
    return v ? std::move(*v) : BufferedValue();
}

TEST(BufferedValue, KeepsEveryPairInTextOrder)
{
    const BufferedValue v = read(R"({"b":1,"a":[true,null,"x",-2,2.5],"b":{"c":"\u0041"}})");
    ASSERT_TRUE(v.is_object());
    const BufferedObject& m = v.members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key.view(), "b");
    EXPECT_EQ(m[1].key.view(), "a");
    // The repeated key b stays a separate pair: the first holds 1, the third the object.
    EXPECT_EQ(m[2].key.view(), "b");
    EXPECT_EQ(m[0].value.as_unsigned(), 1u);
    const BufferedArray& a = m[1].value.elements();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_TRUE(a[0].as_bool());
    EXPECT_TRUE(a[1].is_null());
    EXPECT_EQ(a[2].as_string(), "x");
    EXPECT_EQ(a[3].kind(), JsonKind::Signed);
    EXPECT_EQ(a[3].as_signed(), -2);
    EXPECT_EQ(a[4].as_float(), 2.5);
    EXPECT_EQ(m[2].value.members()[0].value.as_string(), "A");
}

TEST(BufferedValue, BorrowsPlainStringsAndDetachesOnRequest)
{
    // Held on the heap so that the test can destroy the document while v lives on.
    auto text = std::make_unique<std::string>(R"({"plain":"p","esc\u0061ped":"q\n"})");
    BufferedValue v = read(*text);
    const BufferedObject& m = v.members();
    EXPECT_FALSE(m[0].key.owned());
    EXPECT_FALSE(m[0].value.scalar().text.view.empty());
    EXPECT_TRUE(m[1].key.owned()); // decoded: its own copy
    EXPECT_EQ(m[1].key.view(), "escaped");

    BufferedValue copy = v; // a copy borrows what the original borrowed
    EXPECT_EQ(copy, v);
    // Has to come before the reset, since the plain strings still point into the document.
    v.detach();
    text.reset(); // the document is gone; the detached value stands alone
    EXPECT_TRUE(v.members()[0].key.owned());
    EXPECT_EQ(v.members()[0].key.view(), "plain");
    EXPECT_EQ(v.members()[0].value.as_string(), "p");
    EXPECT_EQ(v.members()[1].value.as_string(), "q\n");
}

TEST(BufferedValue, MadeByHandLikeTheReaderMakesIt)
{
    BufferedObject members;
    members.push_back({BufferedString::copy("n"), BufferedValue::signed_integer(5)});
    members.push_back({BufferedString::copy("f"), BufferedValue::floating(-0.0)});
    const BufferedValue made = BufferedValue::object(std::move(members));
    // The text -0 has no fraction, yet it must equal a value made with floating(-0.0).
    EXPECT_EQ(made, read(R"({"n":5,"f":-0})"));
    EXPECT_EQ(made.members()[0].value.kind(), JsonKind::Unsigned); // 5 is unsigned, as read
}

} // namespace
} // namespace quorvalin_common
