/*
 * Turns the command line and the environment into filled `Args`, or into a text and an exit code
 * to end with. The `options` table drives the help, the matching of names and the fallback to
 * variables. `Parser` walks the words once, marks the options it has seen, and then asks the
 * environment for the rest; the first fault ends the parse. The overload taking a span prints
 * nothing and reads variables only through the lookup it is given, while the `argc` overload
 * supplies `getenv`, prints and exits. `apply_args` runs afterwards, on a loaded config, and
 * settles which source wins for each setting.
 */
#include "pelloran_tui/args.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "pelloran_tui/version_text.hpp"
#include "quorvalin_common/utf8.hpp"

namespace pelloran_tui {

namespace {

// Stands in for the program name when `argv` is empty. The version line uses it whatever name the
// program was started under.
constexpr std::string_view command_name = "pelloran";
constexpr std::string_view about = "Pelloran - Real-time terminal display of trading alerts";
constexpr std::string_view long_about_rest =
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// The values index `Parser::seen_`, which has one place per table entry, so they must run from 0
// without gaps and match `options` in number. A new option also needs a case in `store`.
enum class Id { config, rabbitmq_url, websocket_url, api_key, protocol, quic_url, tier, lines, standard };

// One entry describes an option for both the parser and the help. An empty `value_name` makes it a
// flag, and `take` sets `args_.standard` for a flag without looking at its id: a second flag needs
// a branch there.
struct OptionSpec {
    Id id;
    char short_name; // '\0' when there is none
    std::string_view long_name;
    std::string_view value_name; // empty for the flag
    std::string_view env;        // empty when there is no fallback
    // Used by the help alone. Nothing in the parser assigns it, so changing it does not change the
    // value a run starts with.
    std::string_view default_text;
    std::string_view help;
};

// In the order of Args and of the help output.
constexpr std::array<OptionSpec, 9> options{{
    {Id::config, 'c', "config", "CONFIG", "QUORVALIN_CONFIG", "pelloran.toml", "Path to configuration file"},
    {Id::rabbitmq_url, '\0', "rabbitmq-url", "RABBITMQ_URL", "RABBITMQ_URL", "",
     "RabbitMQ URL (overrides config file)"},
    {Id::websocket_url, '\0', "websocket-url", "WEBSOCKET_URL", "WEBSOCKET_URL", "",
     "WebSocket URL (overrides RabbitMQ connection) e.g., wss://alerts.example.com/api/ws/alerts"},
    {Id::api_key, '\0', "api-key", "API_KEY", "API_KEY", "", "API key for authentication"},
    {Id::protocol, '\0', "protocol", "PROTOCOL", "PROTOCOL", "ws",
     "Transport protocol: ws (default) or quic"},
    {Id::quic_url, '\0', "quic-url", "QUIC_URL", "QUIC_URL", default_quic_url,
     "QUIC URL (used when --protocol quic)"},
    {Id::tier, 't', "tier", "TIER", "", "", "Minimum quality tier to display (A, B, or C)"},
    {Id::lines, 'n', "lines", "LINES", "", "", "Number of alert lines to display"},
    {Id::standard, '\0', "standard", "", "", "",
     "Use standard display mode (2 lines per alert with company info)"},
}};

// Four spaces replace a missing "-c, ", so the long names line up: "-c, --config <CONFIG>" above "
// --standard".
std::string flags_text(const OptionSpec& option)
{
    std::string text = option.short_name != '\0' ? fmt::format("-{}, ", option.short_name) : "    ";
    text += fmt::format("--{}", option.long_name);
    if (!option.value_name.empty()) {
        text += fmt::format(" <{}>", option.value_name);
    }
    return text;
}

// How an option is named in error messages: its long form with its value name.
std::string option_display(const OptionSpec& option)
{
    if (option.value_name.empty()) {
        return fmt::format("--{}", option.long_name);
    }
    return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

std::string usage_line(std::string_view program)
{
    return fmt::format("Usage: {} [OPTIONS]", program);
}

// The separator goes before each note, also the first. With a space, the config option gives "
// [env: QUORVALIN_CONFIG] [default: pelloran.toml]"; an option with neither gives an empty text.
std::string annotations(const OptionSpec& option, std::string_view separator)
{
    std::string text;
    if (!option.env.empty()) {
        // The variable's name only: its value may be a secret (API_KEY, a broker URL).
        text += fmt::format("{}[env: {}]", separator, option.env);
    }
    if (!option.default_text.empty()) {
        text += fmt::format("{}[default: {}]", separator, option.default_text);
    }
    return text;
}

// Works in two passes, since the help column can only be placed once the widest flags text is
// known. With the present table that is "--websocket-url <WEBSOCKET_URL>" with its four leading
// spaces, 35 characters, so each help text starts after 39.
std::string short_help(std::string_view program)
{
    struct Row {
        std::string flags;
        std::string help;
    };
    std::vector<Row> rows;
    for (const auto& option : options) {
        rows.push_back({flags_text(option), std::string(option.help) + annotations(option, " ")});
    }
    rows.push_back({"-h, --help", "Print help (see more with '--help')"});
    rows.push_back({"-V, --version", "Print version"});
    std::size_t width = 0;
    for (const auto& row : rows) {
        // Sizes in bytes serve as widths because the flags are ASCII.
        width = std::max(width, row.flags.size());
    }
    std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", about, usage_line(program));
    for (const auto& row : rows) {
        // The inner braces take the field's width from the next argument, `width`.
        text += fmt::format("  {:<{}}  {}\n", row.flags, width, row.help);
    }
    return text;
}

std::string long_help(std::string_view program)
{
    constexpr std::string_view indent = "          ";
    std::string text =
        fmt::format("{}\n\n{}\n\n{}\n\nOptions:\n", about, long_about_rest, usage_line(program));
    for (const auto& option : options) {
        text += fmt::format("  {}\n{}{}\n", flags_text(option), indent, option.help);
        // The separator starts with a line break and the help line has already ended, so a blank
        // line stands between the help and its notes, and each note gets an indented line of its
        // own.
        const std::string notes = annotations(option, fmt::format("\n{}", indent));
        if (!notes.empty()) {
            text += fmt::format("{}\n", notes);
        }
        text += "\n";
    }
    text += fmt::format("  -h, --help\n{}Print help (see a summary with '-h')\n\n", indent);
    text += fmt::format("  -V, --version\n{}Print version\n", indent);
    return text;
}

// Leaves `args` unset, which is how the caller knows to stop, and sets exit code 2 with the text
// meant for stderr.
ParseOutcome usage_error(std::string_view program, std::string_view message)
{
    ParseOutcome outcome;
    outcome.exit_code = 2;
    outcome.err =
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program));
    return outcome;
}

// The other way to end without `args`: help and version are successes, with exit code 0 and their
// text meant for stdout.
ParseOutcome printed(std::string text)
{
    ParseOutcome outcome;
    outcome.exit_code = 0;
    outcome.out = std::move(text);
    return outcome;
}

// An unsigned decimal: an optional "+" and one or more digits, at most 2^64 - 1. The reason
// is returned when the text is not one.
std::optional<std::string_view> lines_fault(std::string_view text, std::uint64_t& value)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // A "+" alone is reported as a bad digit, while a text empty from the start gets the
        // message of its own below. `value` is written only on success.
        if (text.empty()) {
            return "invalid digit found in string";
        }
    }
    if (text.empty()) {
        return "cannot parse integer from empty string";
    }
    std::uint64_t result = 0;
    // Remembered rather than returned at once, so that a bad character further on is the fault
    // reported: twenty nines followed by "x" give "invalid digit", not "too large".
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return "invalid digit found in string";
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product itself could wrap. With 1844674407370955161
        // read so far, a 5 gives exactly 2^64 - 1 and passes; for a 6 the bound is one lower and
        // the number is too large.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
        } else {
            result = result * 10 + digit;
        }
    }
    if (overflow) {
        return "number too large to fit in target type";
    }
    value = result;
    return std::nullopt;
}

// "/usr/bin/pelloran" gives "pelloran"; a path without a slash is returned whole. The result is a
// view into `path`.
std::string_view file_name(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One UTF-8 character starting at `at` (a cut sequence yields what is there).
std::string_view character_at(std::string_view text, std::size_t at)
{
    // `at` must lie inside the text. Bytes of the form 10xxxxxx continue a character, so an
    // unknown "-é" is quoted whole in the error instead of being cut after its first byte.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
    }
    return text.substr(at, end - at);
}

// Good for one `run`, which moves the collected `args_` out. It keeps a view of the words and a
// reference to the lookup, so both must outlive it. `index_` is shared: `run` steps through the
// words, and `take` moves it on when an option uses up the following word.
class Parser {
public:
    Parser(std::span<const std::string> argv, const EnvLookup& env)
        : argv_(argv), env_(env),
          program_(argv.empty() ? std::string(command_name) : std::string(file_name(argv[0])))
    {
    }

    ParseOutcome run()
    {
        // Starts behind the program name. With an empty `argv` the loop does not run, and the
        // environment is still applied.
        for (index_ = 1; index_ < argv_.size(); ++index_) {
            const std::string& word = argv_[index_];
            // Checked before anything else because the messages below quote the word.
            if (!quorvalin_common::utf8::valid(word)) {
                return usage_error(program_, "invalid UTF-8 was detected");
            }
            std::optional<ParseOutcome> ended;
            // There are no positional arguments, so a plain word, an empty one, a lone "-" and
            // whatever follows "--" are all refused.
            if (options_ended_ || word.size() < 2 || word[0] != '-') {
                ended = usage_error(program_, fmt::format("unexpected argument '{}' found", word));
            } else if (word == "--") {
                options_ended_ = true;
            } else if (word[1] == '-') {
                ended = long_option(word);
            } else {
                ended = short_cluster(word);
            }
            if (ended) {
                return std::move(*ended);
            }
        }
        // Comes last because it needs the complete `seen_` marks. Help, version and usage errors
        // have ended the parse by now without a variable being read.
        if (auto fault = apply_environment()) {
            return std::move(*fault);
        }
        ParseOutcome outcome;
        outcome.args = std::move(args_);
        return outcome;
    }

private:
    std::optional<ParseOutcome> long_option(std::string_view word)
    {
        std::string_view name = word.substr(2);
        // Unset and empty differ: "--tier" takes the next word as its value, while "--tier=" gives
        // an empty one.
        std::optional<std::string_view> joined;
        // Only the first "=" separates, so "--config=a=b" has the value "a=b".
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            joined = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "help" || name == "version") {
            if (joined) {
                return usage_error(program_, fmt::format("unexpected value '{}' for '--{}' found; no more "
                                                         "were expected",
                                                         *joined, name));
            }
            return name == "help" ? printed(long_help(program_)) : version();
        }
        for (const auto& option : options) {
            // The whole name has to match; a shortened "--conf" is an unknown argument.
            if (option.long_name == name) {
                return take(option, joined);
            }
        }
        return usage_error(program_, fmt::format("unexpected argument '--{}' found", name));
    }

    // "-c x", "-cx", "-c=x"; -h and -V end the parse where they stand.
    std::optional<ParseOutcome> short_cluster(std::string_view word)
    {
        // Only the first letter is read as an option. What follows is its value, so "-cn" means
        // the file "n", and "-hx" prints the help.
        const char letter = word[1];
        if (letter == 'h') {
            return printed(short_help(program_));
        }
        if (letter == 'V') {
            return version();
        }
        for (const auto& option : options) {
            if (option.short_name != '\0' && option.short_name == letter) {
                std::string_view rest = word.substr(2);
                // One "=" is dropped: "-c==x" gives "=x". "-c=" gives an empty value and leaves
                // the next word alone.
                if (!rest.empty() && rest.front() == '=') {
                    return take(option, rest.substr(1));
                }
                return take(option, rest.empty() ? std::nullopt : std::optional(rest));
            }
        }
        return usage_error(program_, fmt::format("unexpected argument '-{}' found", character_at(word, 1)));
    }

    ParseOutcome version() const { return printed(fmt::format("{} {}\n", command_name, VERSION_TEXT)); }

    // Records one option. `joined` is a value written in the same word.
    std::optional<ParseOutcome> take(const OptionSpec& option, std::optional<std::string_view> joined)
    {
        const auto slot = static_cast<std::size_t>(option.id);
        // A repeat is refused even when it carries the same value. The same marks later keep the
        // environment from overwriting what was given here.
        if (seen_[slot]) {
            return usage_error(program_, fmt::format("the argument '{}' cannot be used multiple times",
                                                     option_display(option)));
        }
        seen_[slot] = true;
        if (option.value_name.empty()) {
            if (joined) {
                return usage_error(program_, fmt::format("unexpected value '{}' for '{}' found; no more were "
                                                         "expected",
                                                         *joined, option_display(option)));
            }
            args_.standard = true;
            return std::nullopt;
        }
        std::string value;
        if (joined) {
            value = std::string(*joined);
        } else {
            // A following word that looks like an option is not taken as the value: "-n -1"
            // is a missing value, not minus one ("--lines=-1" says what it means).
            const bool next_is_value =
                index_ + 1 < argv_.size() && !(argv_[index_ + 1].size() > 1 && argv_[index_ + 1][0] == '-');
            // A lone "-" and an empty word do count as values; "--" does not.
            if (!next_is_value) {
                return usage_error(program_, fmt::format("a value is required for '{}' but none was supplied",
                                                         option_display(option)));
            }
            // Moves past the value so that `run` does not read it as an argument of its own. That
            // also skips the UTF-8 check in `run`, which is why it is made here; a joined value
            // was checked with its word.
            ++index_;
            value = argv_[index_];
            if (!quorvalin_common::utf8::valid(value)) {
                return usage_error(program_, "invalid UTF-8 was detected");
            }
        }
        return store(option, std::move(value));
    }

    // Shared by the command line and the environment, so a value meets the same rules from either.
    // Only the line count is checked; a tier or protocol is kept as written, whatever it says.
    std::optional<ParseOutcome> store(const OptionSpec& option, std::string value)
    {
        switch (option.id) {
        case Id::config: args_.config = std::move(value); break;
        case Id::rabbitmq_url: args_.rabbitmq_url = std::move(value); break;
        case Id::websocket_url: args_.websocket_url = std::move(value); break;
        case Id::api_key: args_.api_key = std::move(value); break;
        case Id::protocol: args_.protocol = std::move(value); break;
        case Id::quic_url: args_.quic_url = std::move(value); break;
        case Id::tier: args_.tier = std::move(value); break;
        case Id::lines: {
            std::uint64_t lines = 0;
            if (const auto fault = lines_fault(value, lines)) {
                return usage_error(program_, fmt::format("invalid value '{}' for '{}': {}", value,
                                                         option_display(option), *fault));
            }
            args_.lines = lines;
            break;
        }
        // Flags are finished in `take` and do not get here; the case keeps the switch complete.
        case Id::standard: break;
        }
        return std::nullopt;
    }

    // Options not given on the command line take their variable's value when it is set.
    std::optional<ParseOutcome> apply_environment()
    {
        for (const auto& option : options) {
            // The command line comes first, then the variable, then whatever `Args` started with.
            // An empty `env_` means that there is no environment to ask.
            if (option.env.empty() || seen_[static_cast<std::size_t>(option.id)] || !env_) {
                continue;
            }
            auto value = env_(option.env);
            // Only an unset variable is passed over. One set to an empty text is stored, and
            // replaces the initial value.
            if (!value) {
                continue;
            }
            if (!quorvalin_common::utf8::valid(*value)) {
                return usage_error(program_, "invalid UTF-8 was detected");
            }
            // The line count is the one value `store` can refuse, and it names no variable at
            // present; the check matters as soon as it gets one.
            if (auto fault = store(option, std::move(*value))) {
                return fault;
            }
        }
        return std::nullopt;
    }

    std::span<const std::string> argv_;
    const EnvLookup& env_;
    std::string program_;
    std::size_t index_ = 1;
    bool options_ended_ = false;
    std::array<bool, options.size()> seen_{};
    Args args_;
};

} // namespace

ParseOutcome parse_args(std::span<const std::string> argv, const EnvLookup& env)
{
    return Parser(argv, env).run();
}

// Returns only when there are arguments to run with. Otherwise it prints and ends the process, so
// callers need no error path.
Args parse_args(int argc, const char* const* argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        // A null entry becomes an empty word, because a `std::string` cannot be built from a null
        // pointer.
        words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
        // The name is copied first: a `string_view` need not end in the zero byte that `getenv`
        // relies on.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
    ParseOutcome outcome = parse_args(words, env);
    if (outcome.args) {
        return std::move(*outcome.args);
    }
    // At most one of the two texts is filled, help or version for stdout and an error for stderr,
    // so writing both needs no case distinction.
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(outcome.exit_code);
}

// Changes `config` in place for the broker URL, tier, line count and display mode, and returns the
// connection settings apart, leaving `config.connection` as it was. An option that is not set
// leaves the file's value standing.
ResolvedConnection apply_args(pelloran_core::Config& config, Args args)
{
    if (args.rabbitmq_url) {
        config.rabbitmq.url = std::move(*args.rabbitmq_url);
    }
    if (args.tier) {
        config.display.min_tier = std::move(*args.tier);
    }
    if (args.lines) {
        config.display.display_lines = *args.lines;
    }
    // The flag can only switch the standard mode on. Without it the file's mode stays, so the
    // command line has no way back to compact.
    if (args.standard) {
        config.display.display_mode = pelloran_core::DisplayMode::standard;
    }
    const auto& file = config.connection;
    ResolvedConnection resolved;
    // `args` already includes the environment, so a set variable beats the file here too. If
    // neither source has a value, the result stays unset.
    resolved.websocket_url = args.websocket_url ? std::move(args.websocket_url) : file.websocket_url;
    resolved.api_key = args.api_key ? std::move(args.api_key) : file.api_key;
    // The file wins for these two: a deployment pins its transport in the settings.
    resolved.protocol = file.protocol ? *file.protocol : std::move(args.protocol);
    // In `Args` these two are plain strings with no unset state. A default cannot be told from a
    // value the user typed, and either one counts only when the file is silent.
    resolved.quic_url = file.quic_url ? *file.quic_url : std::move(args.quic_url);
    return resolved;
}

} // namespace pelloran_tui
