// The program's command line as a user meets it: the built binary run as a process, with a
// controlled environment and working folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The program logs to the fixed path /tmp/pelloran.log. Where the platform allows it, the
// child runs with a /tmp of its own, the test's folder bound over it in a private mount
// namespace, so that the test's lines stay out of the user's log and land in the test's folder
// instead. Root may make the namespace; otherwise a user namespace of our own may allow it.
// Where neither is possible the child runs as before, with the shared /tmp.
class PrivateTmp {
public:
    PrivateTmp()
        : uid_map_(std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n"),
          gid_map_(std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n")
    {
    }

    // In the forked child, before exec: only system calls, no allocation. True when `folder`
    // is now the child's /tmp.
    bool enter(const char* folder) const noexcept
    {
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_file("/proc/self/setgroups", "deny") ||
                !write_file("/proc/self/uid_map", uid_map_.c_str()) ||
                !write_file("/proc/self/gid_map", gid_map_.c_str())) {
                return false;
            }
        }
        // Nothing done in this namespace may reach the machine's own mounts.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(folder, "/tmp", nullptr, MS_BIND, nullptr) == 0;
    }

    // Whether a child can have a private /tmp here: tried once, in a child of its own.
    static bool available()
    {
        static const bool result = [] {
            const PrivateTmp probe;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::_exit(probe.enter("/tmp") ? 0 : 1);
            }
            int status = 0;
            return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
        }();
        return result;
    }

private:
    static bool write_file(const char* path, const char* text) noexcept
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        std::size_t length = 0;
        while (text[length] != '\0') {
            ++length;
        }
        const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
        ::close(fd);
        return written;
    }

    std::string uid_map_;
    std::string gid_map_;
};

// Runs the program with exactly `env` as its environment, in `cwd`; gives up after 20 s.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& cwd)
{
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::vector<std::string> argv_text{PELLORAN_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const PrivateTmp private_tmp;
    const std::string folder = cwd.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // No terminal for the child: the program must never wait on the user's keyboard here.
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::close(null_in);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        // Opened before /tmp is replaced: a build tree under /tmp is hidden from then on.
        const int program = ::open(argv[0], O_PATH | O_CLOEXEC);
        if (program < 0) {
            ::_exit(127);
        }
        // After the chdir: the folder is reached by its old path no more once it is /tmp.
        (void)private_tmp.enter(folder.c_str());
        ::fexecve(program, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Outcome result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    if (open_count > 0) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "the program did not finish in time";
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

class Cli : public ::testing::Test {
protected:
    std::filesystem::path dir;
    // Sanitizer settings pass through so that the child reports like the test does. Not
    // ThreadSanitizer's: they name a suppression file, which a tree under /tmp hides from a
    // child with a /tmp of its own, and the child then fails on it.
    std::vector<std::string> base_env;

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("pelloran_cli_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                base_env.push_back(std::string(name) + "=" + value);
            }
        }
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string& name, const std::string& content)
    {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    Outcome pelloran(const std::vector<std::string>& args, std::vector<std::string> env = {})
    {
        env.insert(env.end(), base_env.begin(), base_env.end());
        return run(args, env, dir);
    }
};

const std::string good = "[agent]\n[display]\n";
const std::string program = std::filesystem::path(PELLORAN_EXE).filename().string();
const std::string version_line = "pelloran 0.9.334 (" PELLORAN_REVISION "-dirty)\n";

TEST_F(Cli, HelpAndVersionGoToStandardOutputWithStatusZero)
{
    for (const std::string flag : {"-V", "--version"}) {
        const auto r = pelloran({flag});
        EXPECT_EQ(r.exit_code, 0) << flag;
        EXPECT_EQ(r.out, version_line);
        EXPECT_EQ(r.err, "");
    }
    const auto short_help = pelloran({"-h"}, {"API_KEY=secret-value"});
    EXPECT_EQ(short_help.exit_code, 0);
    EXPECT_EQ(short_help.err, "");
    EXPECT_EQ(short_help.out.rfind("Pelloran - Real-time terminal display of trading alerts\n\n"
                                   "Usage: " +
                                       program + " [OPTIONS]\n",
                                   0),
              0u)
        << short_help.out;

    const auto long_help = pelloran({"--help"}, {"API_KEY=secret-value"});
    EXPECT_EQ(long_help.exit_code, 0);
    EXPECT_EQ(
        long_help.out.rfind("Pelloran - Real-time terminal display of trading alerts\n\nDisplays HOD breaks, "
                            "LOD breaks, volume acceleration, and reversal alerts in a scrolling terminal "
                            "view. Connects to RabbitMQ to consume enriched alerts.\n",
                            0),
        0u)
        << long_help.out;

    for (const auto* help : {&short_help.out, &long_help.out}) {
        // Every option with its value name, help text, variable and default; secrets never.
        for (const std::string part : {"-c, --config <CONFIG>",
                                       "Path to configuration file",
                                       "[env: QUORVALIN_CONFIG]",
                                       "[default: pelloran.toml]",
                                       "--rabbitmq-url <RABBITMQ_URL>",
                                       "RabbitMQ URL (overrides config file)",
                                       "--websocket-url <WEBSOCKET_URL>",
                                       "WebSocket URL (overrides RabbitMQ connection) e.g., wss://",
                                       "/api/ws/alerts",
                                       "--api-key <API_KEY>",
                                       "API key for authentication",
                                       "[env: API_KEY]",
                                       "--protocol <PROTOCOL>",
                                       "Transport protocol: ws (default) or quic",
                                       "[default: ws]",
                                       "--quic-url <QUIC_URL>",
                                       "QUIC URL (used when --protocol quic)",
                                       "[default: quic://",
                                       ":4433]",
                                       "-t, --tier <TIER>",
                                       "Minimum quality tier to display (A, B, or C)",
                                       "-n, --lines <LINES>",
                                       "Number of alert lines to display",
                                       "--standard",
                                       "Use standard display mode (2 lines per alert with company info)",
                                       "-h, --help",
                                       "-V, --version"}) {
            EXPECT_NE(help->find(part), std::string::npos) << part << "\n" << *help;
        }
        EXPECT_EQ(help->find("secret-value"), std::string::npos);
        // The options in their defined order.
        EXPECT_LT(help->find("--config"), help->find("--rabbitmq-url"));
        EXPECT_LT(help->find("--quic-url"), help->find("--tier"));
        EXPECT_LT(help->find("--lines"), help->find("--standard"));
    }
}

TEST_F(Cli, UsageErrorsGoToStandardErrorWithStatusTwo)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "unexpected argument '--bogus' found"},
        {{"-x"}, "unexpected argument '-x' found"},
        {{"stray"}, "unexpected argument 'stray' found"},
        {{"--", "-c"}, "unexpected argument '-c' found"},
        {{"--config"}, "a value is required for '--config <CONFIG>' but none was supplied"},
        {{"-t"}, "a value is required for '--tier <TIER>' but none was supplied"},
        {{"-n", "-1"}, "a value is required for '--lines <LINES>' but none was supplied"},
        {{"--tier", "A", "-t", "B"}, "the argument '--tier <TIER>' cannot be used multiple times"},
        {{"--standard", "--standard"}, "the argument '--standard' cannot be used multiple times"},
        {{"--standard=yes"}, "unexpected value 'yes' for '--standard' found; no more were expected"},
        {{"--lines=-1"}, "invalid value '-1' for '--lines <LINES>': invalid digit found in string"},
        {{"--lines", "7x"}, "invalid value '7x' for '--lines <LINES>': invalid digit found in string"},
        {{"-n", "+"}, "invalid value '+' for '--lines <LINES>': invalid digit found in string"},
        {{"--lines="}, "invalid value '' for '--lines <LINES>': cannot parse integer from empty string"},
        {{"-n", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--lines <LINES>': number too large to fit in "
         "target type"},
        {{"--api-key", "\xff"}, "invalid UTF-8 was detected"},
    };
    write("pelloran.toml", good);
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        const auto r = pelloran(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + message + "\n\nUsage: " + program +
                             " [OPTIONS]\n\nFor more information, try '--help'.\n");
    }
    // A variable that is not valid text is refused like a word on the command line.
    const auto bad_env = pelloran({}, {"RABBITMQ_URL=amqp://\xff"});
    EXPECT_EQ(bad_env.exit_code, 2);
    EXPECT_NE(bad_env.err.find("invalid UTF-8 was detected"), std::string::npos);
}

// A good start gets past the command line and the settings. What follows is the terminal
// application's (it needs a terminal and a feed): here only that no usage or settings error
// ends the run.
TEST_F(Cli, GoodStartGetsPastCommandLineAndSettings)
{
    write("pelloran.toml", good);
    write("other.toml", good);
    const std::vector<std::vector<std::string>> cases{
        {},
        {"-c", "other.toml", "--lines", "+7", "--tier", "b", "--standard"},
        {"--config=other.toml", "-n0", "-tX", "--api-key="},
        {"-c=other.toml", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:4433"},
        {"--lines", "18446744073709551615", "--websocket-url", "ws://127.0.0.1:1/x"},
    };
    for (const auto& args : cases) {
        const auto r = pelloran(args);
        EXPECT_NE(r.exit_code, 2) << r.err;
        // A usage error opens standard error with "error: "; later start-up failures (a feed
        // that cannot be reached, no terminal) may quote lower errors that contain the word.
        EXPECT_NE(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("Failed to load config"), std::string::npos) << r.err;
    }
    // The runs logged into their private /tmp, this test's folder, not the user's log.
    if (PrivateTmp::available()) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / "pelloran.log"));
    }
}

TEST_F(Cli, SettingsFailureReportsTheWholeChainWithStatusOne)
{
    const auto missing = pelloran({});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: Failed to load config from pelloran.toml\n\nCaused by:\n"
                           "    0: Failed to read config: pelloran.toml\n"
                           "    1: No such file or directory\n");

    write("broken.toml", "[agent]\nid = 5\n");
    const auto broken = pelloran({"--config", "broken.toml"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.err, "Error: Failed to load config from broken.toml\n\nCaused by:\n"
                          "    0: Failed to parse config: broken.toml\n"
                          "    1: TOML parse error at line 2, column 6\n"
                          "         |\n"
                          "       2 | id = 5\n"
                          "         |      ^\n"
                          "       invalid type: integer `5`, expected a string\n"
                          "       \n");

    write("latin1.toml", "[agent]\nid = 'caf\xe9'\n[display]\n");
    const auto latin1 = pelloran({"-c", "latin1.toml"});
    EXPECT_EQ(latin1.exit_code, 1);
    EXPECT_EQ(latin1.err, "Error: Failed to load config from latin1.toml\n\nCaused by:\n"
                          "    0: Failed to read config: latin1.toml\n"
                          "    1: stream did not contain valid UTF-8\n");
}

// A settings path that names no regular file: a FIFO would hold the open until some writer
// came, with nothing on the screen. Each is refused at once, its kind named.
TEST_F(Cli, SettingsPathThatIsNoRegularFileFailsAtOnceNamingItsKind)
{
    std::filesystem::create_directory(dir / "folder.toml");
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket.toml").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"folder.toml", "Is a directory"},
        {"fifo.toml", "Is a named pipe (FIFO), not a regular file"},
        {"socket.toml", "Is a socket, not a regular file"},
        {"/dev/null", "Is a character device, not a regular file"},
    };
    for (const auto& [path, cause] : cases) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        const auto r = pelloran({"--config", path});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Failed to load config from " + path +
                             "\n\nCaused by:\n"
                             "    0: Failed to read config: " +
                             path +
                             "\n"
                             "    1: " +
                             cause + "\n");
    }
    ::close(listener);
}

TEST_F(Cli, ConfigPathComesFromOptionThenVariableThenDefault)
{
    write("pelloran.toml", good);
    write("from_env.toml", good);
    // The variable names a file that exists: it is used instead of the default.
    EXPECT_EQ(pelloran({}, {"QUORVALIN_CONFIG=from_env.toml"}).err.find("Failed to load config"),
              std::string::npos);
    // The variable names a missing file: the failure names that path.
    const auto env_path = pelloran({}, {"QUORVALIN_CONFIG=nowhere.toml"});
    EXPECT_EQ(env_path.exit_code, 1);
    EXPECT_NE(env_path.err.find("Failed to load config from nowhere.toml"), std::string::npos);
    // The option beats the variable.
    EXPECT_EQ(pelloran({"--config", "from_env.toml"}, {"QUORVALIN_CONFIG=nowhere.toml"})
                  .err.find("Failed to load config"),
              std::string::npos);
    const auto option_path = pelloran({"-c", "gone.toml"}, {"QUORVALIN_CONFIG=from_env.toml"});
    EXPECT_EQ(option_path.exit_code, 1);
    EXPECT_NE(option_path.err.find("Failed to load config from gone.toml"), std::string::npos);
}

TEST_F(Cli, ControlCharactersFromTheFileCannotReachTheTerminal)
{
    write("escape.toml", "[agent]\nid = 5 # \x1b]0;owned\x07\n[display]\n");
    const auto r = pelloran({"-c", "escape.toml"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TOML parse error at line 2"), std::string::npos) << r.err;
}

} // namespace
