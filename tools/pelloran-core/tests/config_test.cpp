#include "pelloran_core/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pelloran_core {
namespace {

using quorvalin_common::QualityTier;

const std::string minimal = "[agent]\n[display]\n";

struct GoodCase {
    std::string name;
    std::string text;
    std::function<void(Config&)> expect; // edits the defaults into what the text must give
};

Config defaults()
{
    return Config{};
}

TEST(ParseConfig, ReadsValuesDefaultsAndForms)
{
    const std::vector<GoodCase> cases{
        {"empty sections give every default", minimal, [](Config&) {}},
        {"present empty rabbitmq takes per-key defaults", minimal + "[rabbitmq]\n",
         [](Config& c) {
             c.rabbitmq = RabbitMQConfig{"", "quorvalin.alerts.evaluated", 10};
         }},
        {"every key",
         "[agent]\nid = 'desk-7'\nlog_level = \"debug\"\n"
         "[connection]\nwebsocket_url = 'wss://feed.example/api/ws/alerts'\nquic_url = 'quic://q:4433'\n"
         "protocol = 'quic'\napi_key = ''\n"
         "[rabbitmq]\nurl = 'amqp://u:p@h:5672/%2f'\nalerts_exchange = 'x'\nprefetch_count = 65535\n"
         "[display]\nmax_alerts = 9223372036854775807\nmin_tier = 'b'\naudio_alerts = false\n"
         "update_interval_ms = 0\ndisplay_lines = 7\ndisplay_mode = 'compact'\nalways_on_top = true\n",
         [](Config& c) {
             c.agent = {"desk-7", "debug"};
             c.connection = {"wss://feed.example/api/ws/alerts", "quic://q:4433", "quic", ""};
             c.rabbitmq = {"amqp://u:p@h:5672/%2f", "x", 65535};
             c.display = {9223372036854775807u, "b", false, 0, 7, DisplayMode::compact, true};
         }},
        {"unknown keys, sections, arrays of tables and case-different names are skipped",
         "title = 'x'\n[Agent]\nid = 1\n[agent]\nId = 5\ncolour = [1, {a = 2}]\n[agent.sub]\nq = 1979-05-27\n"
         "[[extra]]\na = 1\n[[extra]]\n[display]\ncolour = 'red'\n[display.nested.deeper]\nz = 1\n",
         [](Config&) {}},
        {"inline tables and dotted keys are sections",
         "agent = { id = 'i' }\ndisplay.min_tier = 'A'\ndisplay.display_mode.compact = {}\n",
         [](Config& c) {
             c.agent.id = "i";
             c.display.min_tier = "A";
             c.display.display_mode = DisplayMode::compact;
         }},
        {"array forms fill fields by position and ignore extra elements",
         "agent = ['a', 'l', 5, {x = 1}]\nconnection = ['ws://w']\nrabbitmq = []\n"
         "display = [50, 'B', false, 250, 5, 'compact', true, 99]\n",
         [](Config& c) {
             c.agent = {"a", "l"};
             c.connection.websocket_url = "ws://w";
             c.rabbitmq = RabbitMQConfig{};
             c.display = {50, "B", false, 250, 5, DisplayMode::compact, true};
         }},
        {"short arrays keep the remaining defaults",
         "agent = ['only-id']\ndisplay = [50, 'B']\nrabbitmq = ['amqp://h', 'ex', 3]\n",
         [](Config& c) {
             c.agent.id = "only-id";
             c.display.max_alerts = 50;
             c.display.min_tier = "B";
             c.rabbitmq = {"amqp://h", "ex", 3};
         }},
        {"empty-valued mode entries in every form", "[agent]\n[display]\ndisplay_mode = { standard = [] }\n",
         [](Config&) {}},
        {"mode given by a header with no keys", "[agent]\n[display]\n[display.display_mode.compact]\n",
         [](Config& c) { c.display.display_mode = DisplayMode::compact; }},
        {"byte-order mark and CRLF line ends", "\xEF\xBB\xBF[agent]\r\nid = \"bom\"\r\n[display]\r\n",
         [](Config& c) { c.agent.id = "bom"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_config(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        Config expected = defaults();
        c.expect(expected);
        EXPECT_EQ(parsed.value(), expected);
    }
}

struct BadCase {
    std::string name;
    std::string text;
    std::string error; // the whole frame
};

TEST(ParseConfig, RejectsWithPositionedFrame)
{
    const std::vector<BadCase> cases{
        {"empty file", "", "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `agent`\n"},
        {"only comments", "# nothing\n",
         "TOML parse error at line 1, column 1\n  |\n1 | # nothing\n  | ^\nmissing field `agent`\n"},
        {"missing agent is reported before missing display", "[connection]\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [connection]\n  | ^\nmissing field `agent`\n"},
        {"missing display with the other sections present", "[agent]\n[connection]\n[rabbitmq]\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [agent]\n  | ^\nmissing field `display`\n"},
        {"wrong kind of key value", "[agent]\nid = 5\n[display]\n",
         "TOML parse error at line 2, column 6\n  |\n2 | id = 5\n  |      ^\n"
         "invalid type: integer `5`, expected a string\n"},
        {"section given a string", "agent = \"big\"\n[display]\n",
         "TOML parse error at line 1, column 9\n  |\n1 | agent = \"big\"\n  |         ^^^^^\n"
         "invalid type: string \"big\", expected struct AgentConfig\n"},
        {"section given an integer", "#\n\n\n\n\n\n\n\n\nconnection = 5\n[agent]\n[display]\n",
         "TOML parse error at line 10, column 14\n   |\n10 | connection = 5\n   |              ^\n"
         "invalid type: integer `5`, expected struct ConnectionConfig\n"},
        {"array of tables for a section fails on its first element", "[[agent]]\nid = 'x'\n[display]\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [[agent]]\n  | ^^^^^^^^^\n"
         "invalid type: map, expected a string\n"},
        {"value error in a present section beats a missing agent", "[display]\nmax_alerts = 1.5\n",
         "TOML parse error at line 2, column 14\n  |\n2 | max_alerts = 1.5\n  |              ^^^\n"
         "invalid type: floating point `1.5`, expected usize\n"},
        {"the first failing value in file order is reported",
         "[display]\nmin_tier = 1\naudio_alerts = 1\n[agent]\nid = 2\n",
         "TOML parse error at line 2, column 12\n  |\n2 | min_tier = 1\n  |            ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"array element is positioned at the element", "agent = ['a', 7]\n[display]\n",
         "TOML parse error at line 1, column 15\n  |\n1 | agent = ['a', 7]\n  |               ^\n"
         "invalid type: integer `7`, expected a string\n"},
        {"columns count characters, carets count bytes", "agent = { id = 'é', log_level = 'ü…' }\n",
         "TOML parse error at line 1, column 1\n  |\n1 | agent = { id = 'é', log_level = 'ü…' }\n  | ^\n"
         "missing field `display`\n"},
        {"carets under a multi-byte string", "[agent]\nid = 'x'\nlog_level = ['é']\n[display]\n",
         "TOML parse error at line 3, column 13\n  |\n3 | log_level = ['é']\n  |             ^^^^^^\n"
         "invalid type: sequence, expected a string\n"},
        {"a value spanning lines is underlined to the end of its first line",
         "[agent]\nid = [\n  'x',\n]\n[display]\n",
         "TOML parse error at line 2, column 6\n  |\n2 | id = [\n  |      ^\n"
         "invalid type: sequence, expected a string\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_config(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The last line of the frame for the broker and display keys.
TEST(ParseConfig, KeyTypeAndRangeMessages)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[rabbitmq]\nprefetch_count = 65536", "invalid value: integer `65536`, expected u16"},
        {"[rabbitmq]\nprefetch_count = -1", "invalid value: integer `-1`, expected u16"},
        {"[rabbitmq]\nprefetch_count = 10.0", "invalid type: floating point `10.0`, expected u16"},
        {"[rabbitmq]\nprefetch_count = \"10\"", "invalid type: string \"10\", expected u16"},
        {"rabbitmq = 5", "invalid type: integer `5`, expected struct RabbitMQConfig"},
        {"[rabbitmq]\nurl = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
        {"[display]\nupdate_interval_ms = -5", "invalid value: integer `-5`, expected u64"},
        {"[display]\ndisplay_lines = -1", "invalid value: integer `-1`, expected usize"},
        {"[display]\naudio_alerts = 1", "invalid type: integer `1`, expected a boolean"},
        {"[display]\nalways_on_top = 'yes'", "invalid type: string \"yes\", expected a boolean"},
        {"[display]\nmin_tier = 1", "invalid type: integer `1`, expected a string"},
        {"[display]\naudio_alerts = \"a\\\"\\u001b\"",
         "invalid type: string \"a\\\"\\u{1b}\", expected a boolean"},
        {"display = 'big'", "invalid type: string \"big\", expected struct DisplayConfig"},
        {"display = true", "invalid type: boolean `true`, expected struct DisplayConfig"},
        {"display = 1979-05-27", "invalid type: map, expected struct DisplayConfig"},
        {"[display]\ndisplay_mode = 'Compact'",
         "unknown variant `Compact`, expected `compact` or `standard`"},
        {"[display]\ndisplay_mode = {}", "wanted exactly 1 element, found 0 elements"},
        {"[display]\ndisplay_mode = { compact = {}, standard = {} }",
         "wanted exactly 1 element, more than 1 element"},
        {"[display]\ndisplay_mode = { compact = true }", "expected table, found boolean"},
        {"[display]\ndisplay_mode = { compact = 'x' }", "expected table, found string"},
        {"[display]\ndisplay_mode = { compact = 1.5 }", "expected table, found float"},
        {"[display]\ndisplay_mode = { compact = 1979-05-27 }", "expected table, found datetime"},
        {"[display]\ndisplay_mode = { compact = { x = 1 } }", "expected empty table"},
        {"[display]\ndisplay_mode = { compact = [1] }", "expected empty table"},
        {"[display]\n[[display.display_mode.compact]]", "expected empty array"},
        {"[display]\ndisplay_mode = { tiny = {} }",
         "unknown variant `tiny`, expected `compact` or `standard`"},
        {"[display]\ndisplay_mode = 1", "wanted string or table"},
        {"[display]\ndisplay_mode = ['compact']", "wanted string or table"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        auto parsed = parse_config(body + "\n[agent]\n");
        ASSERT_FALSE(parsed.ok());
        const std::string& error = parsed.error();
        ASSERT_GE(error.size(), message.size() + 1);
        EXPECT_EQ(error.substr(error.size() - message.size() - 1), message + "\n") << error;
    }
}

TEST(ParseConfig, UnknownModeKeyIsPositionedAtTheKey)
{
    auto parsed = parse_config("[agent]\n[display]\ndisplay_mode = { tiny = {} }\n");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(),
              "TOML parse error at line 3, column 18\n  |\n3 | display_mode = { tiny = {} }\n"
              "  |                  ^^^^\nunknown variant `tiny`, expected `compact` or `standard`\n");
}

TEST(ParseConfig, DuplicateKeysNameTheKeyAndItsTable)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[agent]\nid = 'a'\nid = 'b'\n[display]\n",
         "TOML parse error at line 3, column 6\n  |\n3 | id = 'b'\n  |      ^\n"
         "duplicate key `id` in table `agent`\n"},
        {"[agent]\n[display]\n[agent]\n", "TOML parse error at line 3, column 1\n  |\n3 | [agent]\n  | ^\n"
                                          "duplicate key `agent` in document root\n"},
        {"a = 1\na = 2\n", "duplicate key `a` in document root\n"},
        {"[x.y]\nq.r = 1\n\"q\" . 'r' = 2\n", "duplicate key `r` in table `x.y.q`\n"},
        {"[[list]]\nk = 1\nk = 2\n", "duplicate key `k` in table `list`\n"},
        {"[a.b]\n[a]\nb = 1\n", "duplicate key `b` in table `a`\n"},
        {"[d]\n[ d . \"e\" ]\n[d.e]\n", "duplicate key `e` in table `d`\n"},
    };
    for (const auto& [text, tail] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_config(text);
        ASSERT_FALSE(parsed.ok());
        const std::string& error = parsed.error();
        ASSERT_GE(error.size(), tail.size());
        EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    }
    // Inside an inline table the reader's own words stand rather than a guessed table.
    auto inline_table = parse_config("agent = { id = 1, id = 2 }\n");
    ASSERT_FALSE(inline_table.ok());
    EXPECT_EQ(inline_table.error().find("duplicate key `agent`"), std::string::npos);
    EXPECT_NE(inline_table.error().find("'id'"), std::string::npos) << inline_table.error();
}

TEST(ParseConfig, SyntaxErrorsComeFromTheTomlReader)
{
    for (const std::string text :
         {"[agent\n", "a = \n", "a = \"open\n", "x = 'a' 'b'\n", "a = 99999999999999999999\n"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_config(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().rfind("TOML parse error at line ", 0), 0u) << parsed.error();
        EXPECT_EQ(parsed.error().back(), '\n');
    }
}

class LoadConfig : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("pelloran_config_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& content)
    {
        const auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(LoadConfig, ReadsAFile)
{
    const auto path = write("good.toml", "[agent]\nid = 'file'\n[display]\n");
    auto config = load_config(path);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->agent.id, "file");
}

// The shipped example chooses the broker feed, as the README and the demo say.
TEST_F(LoadConfig, ShippedExampleChoosesTheBroker)
{
    auto config = load_config(PELLORAN_SOURCE_DIR "/pelloran.example.toml");
    ASSERT_TRUE(config.ok()) << config.error().chain().back();
    EXPECT_FALSE(config->connection.websocket_url);
    EXPECT_FALSE(config->connection.protocol);
    EXPECT_EQ(config->rabbitmq.url, "amqp://guest:guest@127.0.0.1:5672/%2f");
    EXPECT_EQ(config->rabbitmq.alerts_exchange, "quorvalin.alerts.evaluated");
    EXPECT_EQ(config->display.display_lines, 8u);
}

TEST_F(LoadConfig, ReadFailuresCarryTheSystemsError)
{
    const auto missing = (dir / "missing.toml").string();
    // A FIFO without a writer: opening it the usual way would wait for one for ever.
    const auto fifo = (dir / "fifo.toml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A regular file far larger than any settings file, all of it a hole.
    const auto huge = write("huge.toml", "");
    std::filesystem::resize_file(huge, (16u << 20) + 1);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {missing, {"Failed to read config: " + missing, "No such file or directory"}},
        {dir.string(), {"Failed to read config: " + dir.string(), "Is a directory"}},
        {write("bad.toml", "[agent]\nid = '\xff'\n[display]\n"),
         {"Failed to read config: " + (dir / "bad.toml").string(), "stream did not contain valid UTF-8"}},
        {"/dev/zero", {"Failed to read config: /dev/zero", "Is a character device, not a regular file"}},
        {fifo, {"Failed to read config: " + fifo, "Is a named pipe (FIFO), not a regular file"}},
        {huge, {"Failed to read config: " + huge, "file is larger than 16 MiB"}},
        {write("surrogate.toml", "# \xED\xA0\x80\n"),
         {"Failed to read config: " + (dir / "surrogate.toml").string(),
          "stream did not contain valid UTF-8"}},
    };
    for (const auto& [path, chain] : cases) {
        SCOPED_TRACE(path);
        auto config = load_config(path);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().chain(), chain);
    }
}

TEST_F(LoadConfig, ParseFailuresCarryTheFrame)
{
    const auto path = write("empty.toml", "");
    auto config = load_config(path);
    ASSERT_FALSE(config.ok());
    const std::vector<std::string> chain{
        "Failed to parse config: " + path,
        "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `agent`\n"};
    EXPECT_EQ(config.error().chain(), chain);
}

TEST(ParseTier, OnlyTheFourTierLettersSelectATierAboveC)
{
    const std::vector<std::pair<std::string, QualityTier>> cases{
        {"A", QualityTier::A},  {"a", QualityTier::A},  {"B", QualityTier::B},       {"b", QualityTier::B},
        {"C", QualityTier::C},  {"AB", QualityTier::C}, {"x", QualityTier::C},       {" A", QualityTier::C},
        {"A ", QualityTier::C}, {"", QualityTier::C},   {"\xC3\xA0", QualityTier::C}};
    for (const auto& [text, tier] : cases) {
        Config config;
        config.display.min_tier = text;
        EXPECT_EQ(parse_tier(config), tier) << '"' << text << '"';
    }
}

} // namespace
} // namespace pelloran_core
