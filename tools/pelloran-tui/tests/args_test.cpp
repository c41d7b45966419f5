/*
 * Checks command-line handling in two stages. parse_args turns words and environment lookups into
 * an outcome holding either Args or an exit code with text for the two output streams; apply_args
 * then merges Args with the settings read from a file. The parse tests go through one helper that
 * supplies a program path and a map in place of the real environment, so the variables of the
 * machine running them play no part. The merge tests start from one fixed Config and check both
 * the returned connection and what happened to the Config itself.
 */
#include "pelloran_tui/args.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelloran_tui {
namespace {

using pelloran_core::Config;
using pelloran_core::DisplayMode;

ParseOutcome parse(std::vector<std::string> words, std::map<std::string, std::string> env = {})
{
    // The first word stands for argv[0], so callers list just the options. It is a full path
    // because the usage test checks that its folder part is dropped.
    words.insert(words.begin(), "/usr/local/bin/pelloran");
    // The lookup holds its own copy of the map. A name that is absent gives nullopt, while a name
    // set to "" gives an empty string, and the parser has to tell these two apart.
    return parse_args(words, [env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

TEST(ParseArgs, DefaultsWithoutOptionsOrVariables)
{
    const auto outcome = parse({});
    ASSERT_TRUE(outcome.args);
    const Args& args = *outcome.args;
    EXPECT_EQ(args.config, "pelloran.toml");
    EXPECT_EQ(args.protocol, "ws");
    EXPECT_EQ(args.quic_url, default_quic_url);
    EXPECT_FALSE(args.standard);
    EXPECT_FALSE(args.rabbitmq_url || args.websocket_url || args.api_key || args.tier || args.lines);
    // Joining both texts checks in one step that a successful parse leaves nothing to print on
    // either stream.
    EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST(ParseArgs, VariablesFillWhatTheCommandLineLeavesOut)
{
    const std::map<std::string, std::string> env{{"QUORVALIN_CONFIG", "/etc/p.toml"},
                                                 {"RABBITMQ_URL", "amqp://env"},
                                                 {"WEBSOCKET_URL", "ws://env"},
                                                 {"API_KEY", "env-key"},
                                                 {"PROTOCOL", "quic"},
                                                 {"QUIC_URL", "quic://env:4433"},
                                                 // These options have no variable.
                                                 {"TIER", "A"},
                                                 {"LINES", "9"},
                                                 {"STANDARD", "true"}};
    const auto from_env = parse({}, env);
    ASSERT_TRUE(from_env.args);
    Args expected;
    expected.config = "/etc/p.toml";
    expected.rabbitmq_url = "amqp://env";
    expected.websocket_url = "ws://env";
    expected.api_key = "env-key";
    expected.protocol = "quic";
    expected.quic_url = "quic://env:4433";
    // Comparing the whole struct also covers tier, lines and standard: they keep their defaults in
    // expected, so a parser that read TIER, LINES or STANDARD would fail here.
    EXPECT_EQ(*from_env.args, expected);

    // The same variables are still set, so each value must come from the words. The list mixes
    // separate values, the "=" form and short options, and the empty --api-key must replace
    // "env-key" instead of falling back to it.
    const auto from_line =
        parse({"-c", "cli.toml", "--rabbitmq-url", "amqp://cli", "--websocket-url=ws://cli", "--api-key", "",
               "--protocol", "ws", "--quic-url", "quic://cli:1", "-t", "b", "-n", "+7", "--standard"},
              env);
    ASSERT_TRUE(from_line.args);
    const Args cli{"cli.toml", "amqp://cli", "ws://cli", "", "ws", "quic://cli:1", "b", 7, true};
    EXPECT_EQ(*from_line.args, cli);

    // A set but empty variable is a value, like an empty option.
    const auto empty = parse({}, {{"API_KEY", ""}});
    ASSERT_TRUE(empty.args);
    EXPECT_EQ(empty.args->api_key, std::optional<std::string>(""));
}

TEST(ParseArgs, LinesTakesUnsignedDecimalsOnly)
{
    // The bounds are those of 64 unsigned bits: 18446744073709551615 is 2^64 - 1 and fits, one
    // more does not. A leading zero does not mean octal, so "010" is 10, and one leading plus sign
    // is accepted if digits follow.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"0", 0},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"010", 10},
        {"0x10", std::nullopt},
        {"-1", std::nullopt},
        {"7x", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {" 7", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt}};
    for (const auto& [text, value] : cases) {
        // The "=" form ties the text to the option. As a separate word, "-1" would be taken for an
        // option and fail for a missing value, never reaching the number check.
        const auto outcome = parse({"--lines=" + text});
        if (value) {
            ASSERT_TRUE(outcome.args) << text << outcome.err;
            EXPECT_EQ(outcome.args->lines, value) << text;
        } else {
            EXPECT_FALSE(outcome.args) << text;
            EXPECT_EQ(outcome.exit_code, 2) << text;
        }
    }
}

TEST(ParseArgs, TierIsPassedOnAsText)
{
    // No tier is rejected at this stage, neither an unknown letter nor an empty or longer text,
    // and the case is kept.
    for (const std::string tier : {"b", "X", "", "AB"}) {
        const auto outcome = parse({"--tier", tier});
        ASSERT_TRUE(outcome.args) << tier;
        EXPECT_EQ(outcome.args->tier, tier);
    }
}

TEST(ParseArgs, UsageLineShowsTheProgramFileName)
{
    const auto outcome = parse({"--nope"});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find("Usage: pelloran [OPTIONS]"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("/usr/local/bin"), std::string::npos);
}

TEST(ParseArgs, HelpEndsTheParseWhereItStands)
{
    // Help before a fault prints help; a fault before help is reported.
    EXPECT_EQ(parse({"-h", "--nope"}).exit_code, 0);
    EXPECT_EQ(parse({"--nope", "-h"}).exit_code, 2);
    EXPECT_EQ(parse({"--version=1"}).exit_code, 2);
}

Config file_config()
{
    Config config;
    config.rabbitmq = pelloran_core::RabbitMQConfig{"amqp://file", "ex", 10};
    config.display.min_tier = "A";
    config.display.display_lines = 3;
    config.display.display_mode = DisplayMode::compact;
    return config;
}

TEST(ApplyArgs, CommandLineBeatsTheFileExceptForProtocolAndQuicUrl)
{
    // Mind the member order when adding cases: file lists WebSocket URL, QUIC URL, protocol, key,
    // whereas expected lists WebSocket URL, key, protocol, QUIC URL.
    struct Case {
        std::string name;
        pelloran_core::ConnectionConfig file;
        Args args;
        ResolvedConnection expected;
    };
    const Args none;
    Args ws_only;
    ws_only.websocket_url = "ws://cli";
    Args empty_key;
    // An empty string still counts as given, unlike an unset optional.
    empty_key.api_key = "";
    Args quic_cli;
    quic_cli.protocol = "quic";
    quic_cli.quic_url = "quic://cli:4433";
    const std::string builtin{default_quic_url};
    const std::vector<Case> cases{
        {"nothing anywhere", {}, none, {std::nullopt, std::nullopt, "ws", builtin}},
        {"file values stand when the command line has none",
         {"ws://file", "quic://file:1", "quic", "file-key"},
         none,
         {"ws://file", "file-key", "quic", "quic://file:1"}},
        {"command-line URL with the file's key",
         {"ws://file", std::nullopt, std::nullopt, "file-key"},
         ws_only,
         {"ws://cli", "file-key", "ws", builtin}},
        {"an empty key replaces the file's key",
         {std::nullopt, std::nullopt, std::nullopt, "file-key"},
         empty_key,
         {std::nullopt, "", "ws", builtin}},
        {"the file's protocol and QUIC URL win",
         {std::nullopt, "quic://file:1", "ws", std::nullopt},
         quic_cli,
         {std::nullopt, std::nullopt, "ws", "quic://file:1"}},
        {"the command line's protocol and QUIC URL apply when the file has none",
         {},
         quic_cli,
         {std::nullopt, std::nullopt, "quic", "quic://cli:4433"}},
        {"an empty protocol in the file still wins",
         {std::nullopt, std::nullopt, "", std::nullopt},
         quic_cli,
         {std::nullopt, std::nullopt, "", "quic://cli:4433"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = file_config();
        config.connection = c.file;
        // Copied after the connection section is filled in, so the later comparison covers that
        // section too.
        const Config before = config;
        EXPECT_EQ(apply_args(config, c.args), c.expected);
        // Nothing else changes; the file's connection section stays as read.
        EXPECT_EQ(config, before);
    }
}

TEST(ApplyArgs, OverridesBrokerTierLinesAndMode)
{
    Config config = file_config();
    Args args;
    args.rabbitmq_url = "amqp://cli";
    args.tier = "x";
    // Zero is a given value, so it must replace the file's 3; testing the number instead of its
    // presence would lose it.
    args.lines = 0;
    args.standard = true;
    (void)apply_args(config, args);
    EXPECT_EQ(config.rabbitmq.url, "amqp://cli");
    // Just the URL of the broker section is replaced; the exchange has no option and keeps the
    // file's value.
    EXPECT_EQ(config.rabbitmq.alerts_exchange, "ex");
    EXPECT_EQ(config.display.min_tier, "x");
    EXPECT_EQ(config.display.display_lines, 0u);
    EXPECT_EQ(config.display.display_mode, DisplayMode::standard);

    // Without --standard the file's mode stays: no option selects compact.
    Config compact = file_config();
    (void)apply_args(compact, Args{});
    EXPECT_EQ(compact, file_config());
}

} // namespace
} // namespace pelloran_tui
