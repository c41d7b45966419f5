/*
 * Checks how CommonError presents itself: display text with a prefix for its kind, debug form,
 * optional source, and conversion to the layered Error that collects context. Kinds built from a
 * string carry a message and no source, while the serialization, TOML and IO kinds wrap an
 * InnerError that becomes the source. The expected strings are exact, so a changed prefix or
 * escape fails here.
 */
#include "quorvalin_common/common_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quorvalin_common/result.hpp"

namespace quorvalin_common {
namespace {

struct TextCase {
    CommonError error;
    std::string text;
    std::string debug;
};

TEST(CommonError, DisplayTextAndDebugFormOfEveryKind)
{
    // With two arguments, the second is the debug form and appears unquoted inside
    // SerializationError(...).
    const InnerError json("expected value at line 1 column 2",
                          "Error(\"expected value\", line: 1, column: 2)");
    // With the text alone, the debug form is that text quoted, each line break turned into \n.
    const InnerError toml("TOML parse error at line 1, column 1\n  |\n1 | x\n  | ^\nexpected `=`\n");
    // An empty message still leaves the prefix with its trailing space. The IO row takes its words
    // from the system's message for ENOENT, so it depends on the platform.
    const std::vector<TextCase> cases{
        {CommonError::config_error("abc"), "Configuration error: abc", "ConfigError(\"abc\")"},
        {CommonError::rabbitmq_error(""), "RabbitMQ error: ", "RabbitMQError(\"\")"},
        {CommonError::websocket_error("closed"), "WebSocket error: closed", "WebSocketError(\"closed\")"},
        {CommonError::serialization_error(json), "Serialization error: expected value at line 1 column 2",
         "SerializationError(Error(\"expected value\", line: 1, column: 2))"},
        {CommonError::toml_error(toml), "TOML parse error: " + toml.text(),
         "TomlError(\"TOML parse error at line 1, column 1\\n  |\\n1 | x\\n  | ^\\nexpected "
         "`=`\\n\")"},
        {CommonError::io_error(std::error_code(ENOENT, std::system_category())),
         "IO error: No such file or directory",
         "IoError(Os { code: 2, message: \"No such file or directory\" })"},
        {CommonError::async_error("join"), "Async error: join", "AsyncError(\"join\")"},
        {CommonError::health_check_error("stale"), "Health check failed: stale",
         "HealthCheckError(\"stale\")"},
        {CommonError::processing_error("bad body"), "Message processing error: bad body",
         "ProcessingError(\"bad body\")"},
        {CommonError::channel_error("full"), "Channel error: full", "ChannelError(\"full\")"},
        {CommonError::other("?"), "Unknown error: ?", "Other(\"?\")"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its display text, since the rows share the same checks.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common_error_text(c.error), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(CommonError, WrappedDisplayTextKeepsBothPrefixes)
{
    const auto inner = CommonError::rabbitmq_error("Failed to connect: refused");
    // The inner display text, prefix included, becomes the outer message, so "RabbitMQ error: "
    // shows up twice in the result.
    const auto outer = CommonError::rabbitmq_error("Failed to create pool: " + common_error_text(inner));
    EXPECT_EQ(common_error_text(outer),
              "RabbitMQ error: Failed to create pool: RabbitMQ error: Failed to connect: refused");
    // Made from another error's text, it is still a plain message: no source.
    EXPECT_EQ(outer.source(), nullptr);
    ASSERT_NE(outer.message(), nullptr);
}

TEST(CommonError, OnlyReaderAndIoKindsHaveASource)
{
    const InnerError inner("boom");
    for (const auto& e : {CommonError::serialization_error(inner), CommonError::toml_error(inner),
                          CommonError::io_error(inner)}) {
        // Stops the test on null, because the next line dereferences the source.
        ASSERT_NE(e.source(), nullptr);
        EXPECT_EQ(e.source()->text(), "boom");
        // Message and source exclude each other: a kind with a source returns null here, and the
        // kinds in the next loop return a null source.
        EXPECT_EQ(e.message(), nullptr);
    }
    // The config message starts like a TOML error's display text on purpose: the kind decides
    // whether there is a source, not the wording.
    for (const auto& e : {CommonError::config_error("TOML parse error: x"), CommonError::rabbitmq_error("x"),
                          CommonError::websocket_error("x"), CommonError::async_error("x"),
                          CommonError::health_check_error("x"), CommonError::processing_error("x"),
                          CommonError::channel_error("x"), CommonError::other("x")}) {
        EXPECT_EQ(e.source(), nullptr) << common_error_kind_name(e.kind());
    }
}

TEST(CommonError, DebugFormEscapesSpecialCharacters)
{
    EXPECT_EQ(CommonError::other("a\"b\\c\nd\te\x01\x7f").debug(),
              "Other(\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\")");
    // Printable non-ASCII text stays as it is; C1 controls are escaped.
    EXPECT_EQ(debug_quoted("caf\xC3\xA9 \xC2\x85"), "\"caf\xC3\xA9 \\u{85}\"");
}

TEST(CommonError, TextWritesThroughASinkWithoutLineEnd)
{
    std::string sink = ">";
    // The iterator overload returns the position after the text, so the '<' written through it
    // would expose a line end or terminator.
    auto end = common_error_text(CommonError::channel_error("closed"), std::back_inserter(sink));
    *end = '<';
    EXPECT_EQ(sink, ">Channel error: closed<");

    std::ostringstream stream;
    // The stream overload hands back the stream, which lets a caller test its state in the same
    // expression.
    EXPECT_TRUE(common_error_text(CommonError::other("x"), stream).good());
    stream << ' ' << CommonError::async_error("y");
    EXPECT_EQ(stream.str(), "Unknown error: x Async error: y");
    // A sink that fails reports it to the caller.
    std::ostringstream failed;
    // With badbit set beforehand every write fails, and the returned stream must still show it.
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(common_error_text(CommonError::other("x"), failed).good());
}

TEST(CommonError, ConvertsToLayeredErrorThatTakesContext)
{
    // A message kind becomes one message.
    Error plain = CommonError::rabbitmq_error("Failed to connect: refused");
    EXPECT_EQ(plain.chain(), std::vector<std::string>{"RabbitMQ error: Failed to connect: refused"});

    // An inner error continues the chain below the display text, with its own causes.
    const auto io = CommonError::io_error(
        InnerError::from_error(Error{"Failed to read frame", "Connection reset by peer"}));
    // Stands for a fallible operation: fail wraps the converted error in a Result, and context
    // then puts its message in front of the chain.
    std::function<Result<int>()> op = [&]() -> Result<int> { return fail(io.to_error()); };
    auto result = op().context("Failed to create RabbitMQ pool");
    ASSERT_FALSE(result.ok());
    // Outermost first. "Failed to read frame" appears twice: once inside the IO display text, then
    // as the first link of the wrapped error, followed by its own cause.
    const std::vector<std::string> expected{"Failed to create RabbitMQ pool",
                                            "IO error: Failed to read frame", "Failed to read frame",
                                            "Connection reset by peer"};
    EXPECT_EQ(result.error().chain(), expected);
}

} // namespace
} // namespace quorvalin_common
