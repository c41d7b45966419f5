/*
 * Checks the log file from the formatting of a line to what ends up on disk. Messages go through
 * the process-wide logger that install() points at a file, and install_silent() takes that file
 * out of use again, so the tests call it before they read the result. Paths that could lead writes
 * into something other than the user's own plain file must be refused by open_for_append(), and
 * install() must then report failure. The last test covers the limits that apply to messages about
 * feed content but not to other lines.
 */
#include "pelloran_tui/log_file.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "quorvalin_common/log.hpp"

namespace pelloran_tui::log_file {
namespace {

namespace fs = std::filesystem;

// Counts microseconds from the Unix epoch, so 1709647629000042 is second 1709647629 plus 42
// microseconds.
std::chrono::system_clock::time_point at(std::int64_t micros)
{
    return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(LogLine, FormatIsUtcMicrosecondsLevelMessage)
{
    // 2024-03-05T14:07:09.000042Z
    const auto t = at(1709647629000042);
    // Level names are right-aligned to five characters, which is why two spaces stand before INFO
    // and WARN but one before ERROR.
    EXPECT_EQ(format_line(t, spdlog::level::info, "Using WebSocket consumer", false),
              "2024-03-05T14:07:09.000042Z  INFO Using WebSocket consumer\n");
    EXPECT_EQ(format_line(t, spdlog::level::warn, "w", false), "2024-03-05T14:07:09.000042Z  WARN w\n");
    EXPECT_EQ(format_line(t, spdlog::level::err, "e", false), "2024-03-05T14:07:09.000042Z ERROR e\n");
    // With colour on, the padding space of the level lies inside the coloured part, and each
    // coloured part ends with its own reset so the message stays plain.
    EXPECT_EQ(format_line(t, spdlog::level::info, "m", true),
              "\x1b[2m2024-03-05T14:07:09.000042Z\x1b[0m \x1b[32m INFO\x1b[0m m\n");
    EXPECT_EQ(format_line(t, spdlog::level::warn, "m", true),
              "\x1b[2m2024-03-05T14:07:09.000042Z\x1b[0m \x1b[33m WARN\x1b[0m m\n");
    EXPECT_EQ(format_line(t, spdlog::level::err, "m", true),
              "\x1b[2m2024-03-05T14:07:09.000042Z\x1b[0m \x1b[31mERROR\x1b[0m m\n");
}

// The environment belongs to the whole process, so the variable is cleared at the start and again
// at the end. The checks are EXPECTs, so a failed one still reaches that last clearing.
TEST(LogLine, ColourFollowsNoColor)
{
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(colour_from_environment());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(colour_from_environment());
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(colour_from_environment());
    ::unsetenv("NO_COLOR");
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's folder;
        // removing it first clears leftovers from an earlier process with the same id.
        dir_ = fs::temp_directory_path() / ("pelloran-log-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // The logger outlives the test, so it must let go of the file before the folder is
        // deleted.
        install_silent();
        fs::remove_all(dir_);
    }
    // A file that cannot be opened reads as an empty string, so a missing file fails the
    // comparisons with expected text.
    static std::string slurp(const fs::path& p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST_F(LogFileTest, CreatesPrivateFileAndAppendsInfoAndAbove)
{
    const fs::path file = dir_ / "pelloran.log";
    {
        // The temporary stream closes at the end of the statement, so the line is on disk before
        // install() opens the file.
        std::ofstream(file) << "earlier line\n";
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(install(file.string(), false));
    quorvalin_common::log::info("pelloran_tui", "Using WebSocket consumer");
    quorvalin_common::log::debug("pelloran_tui", "not at INFO");
    quorvalin_common::log::error("pelloran_tui", "bad \x1b[2J text");
    install_silent();
    const std::string text = slurp(file);
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "never truncated";
    EXPECT_NE(text.find(" INFO Using WebSocket consumer\n"), std::string::npos);
    EXPECT_EQ(text.find("not at INFO"), std::string::npos);
    // The escape byte is written as the four visible characters \x1b, so showing the log in a
    // terminal does not run the sequence.
    EXPECT_NE(text.find("ERROR bad \\x1b[2J text\n"), std::string::npos);

    const fs::path fresh = dir_ / "fresh.log";
    ASSERT_TRUE(install(fresh.string(), false));
    install_silent();
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, RefusesLinksDirectoriesAndMissingFolders)
{
    const fs::path target = dir_ / "victim";
    {
        std::ofstream(target) << "keep\n";
    }
    const fs::path link = dir_ / "link.log";
    fs::create_symlink(target, link);
    // The link's target is an ordinary writable file, so the refusal has to come from the link
    // itself.
    EXPECT_LT(open_for_append(link.string()), 0);
    EXPECT_FALSE(install(link.string(), false));
    quorvalin_common::log::info("pelloran_tui", "must go nowhere");
    EXPECT_EQ(slurp(target), "keep\n");

    fs::create_directories(dir_ / "adir");
    EXPECT_LT(open_for_append((dir_ / "adir").string()), 0);
    EXPECT_LT(open_for_append((dir_ / "missing" / "x.log").string()), 0);

    // A file someone else owns (planted in the shared folder) is not written to.
    if (::geteuid() == 0) {
        const fs::path foreign = dir_ / "foreign.log";
        {
            std::ofstream(foreign) << "theirs\n";
        }
        // Giving a file to another user needs root, hence the check on the effective user id;
        // other runs skip this part.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_LT(open_for_append(foreign.string()), 0);
    }
}

TEST_F(LogFileTest, RefusesFifosAndHardLinksAndNarrowsWideModes)
{
    // A FIFO neither holds up the open (nobody reads it) nor is written to (someone does).
    const fs::path fifo = dir_ / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_LT(open_for_append(fifo.string()), 0);
    // O_NONBLOCK lets the reader open at once though no writer exists. With a reader present,
    // opening for writing could succeed, so the next refusal must rest on the file's type.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_LT(open_for_append(fifo.string()), 0);
    char byte = 0;
    // 0 means no writer and -1 means no data; a result of 1 would show that something had been
    // written.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);

    // A second name for another file of the user's is not appended to.
    const fs::path target = dir_ / "notes.txt";
    {
        std::ofstream(target) << "mine\n";
    }
    const fs::path hard = dir_ / "hard.log";
    fs::create_hard_link(target, hard);
    EXPECT_FALSE(install(hard.string(), false));
    quorvalin_common::log::info("pelloran_tui", "must go nowhere");
    EXPECT_EQ(slurp(target), "mine\n");

    // Our own log that others could read is narrowed, and is written without O_NONBLOCK.
    const fs::path wide = dir_ / "wide.log";
    {
        std::ofstream(wide) << "old\n";
    }
    // This is mode 0644, which must come back as 0600.
    fs::permissions(wide, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const int fd = open_for_append(wide.string());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogFileTest, FeedContentIsThinnedAndCappedButOtherLinesAreNot)
{
    namespace log = quorvalin_common::log;
    const fs::path file = dir_ / "feed.log";
    // A burst of 5 and next to no refill: the rest of a quick flood is counted, not written.
    ASSERT_TRUE(install(file.string(), false, log::FeedLimits{5, 0.001, std::uint64_t{1} << 20}));
    // Of the 20 warnings, 5 use up the burst and 15 are only counted, while all 20 errors are
    // written.
    for (int i = 0; i < 20; ++i) {
        log::feed_warn("pelloran_core::ws_consumer", "Failed to parse WebSocket message: {} - {}", "bad", i);
        log::error("pelloran_core::ws_consumer", "WebSocket error: {}", i);
    }
    install_silent();
    std::string text = slurp(file);
    // Captures text by reference, so after the second log is read into it the same lambda counts
    // in that one.
    auto count = [&text](std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Failed to parse WebSocket message: bad - "), 5u);
    EXPECT_EQ(count("ERROR WebSocket error: "), 20u);
    EXPECT_EQ(count(" WARN … 15 similar messages not logged in the last 1 s\n"), 1u) << text;

    // Past the cap, feed content stops with one note; the connection's lines go on.
    const fs::path capped = dir_ / "capped.log";
    // The burst of 1000 exceeds the 100 warnings, so only the 2000-byte cap can hold them back.
    // Each line takes 156 bytes, so all of them would need 15600.
    ASSERT_TRUE(install(capped.string(), false, log::FeedLimits{1000, 20, 2000}));
    for (int i = 0; i < 100; ++i) {
        log::feed_warn("pelloran_core::ws_consumer", "Failed to parse WebSocket message: {} - {}", "bad",
                       std::string(80, 'x'));
    }
    log::error("pelloran_core::ws_consumer", "WebSocket error: Connection closed by server");
    install_silent();
    text = slurp(capped);
    // The extra 400 bytes leave room for the line that crosses the cap, the note and the closing
    // error.
    EXPECT_LT(text.size(), 2000u + 400u);
    EXPECT_EQ(
        count("Log file reached 2000 bytes: messages about the feed's content are no longer logged until the "
              "next start\n"),
        1u)
        << text;
    EXPECT_EQ(count("ERROR WebSocket error: Connection closed by server\n"), 1u);
}

} // namespace
} // namespace pelloran_tui::log_file
