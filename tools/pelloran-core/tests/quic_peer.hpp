/*
 * Gives QUIC tests real servers to talk to and a view of what the client logs. The first use of
 * the certificates creates a temporary folder, which also takes the script and message files the
 * servers read. A peer's constructor writes its input file, spawns the server with its output on a
 * pipe, and learns the port from the line it prints. For the scripted server a reader thread then
 * keeps collecting lines, which tests wait for or search under one mutex; the flood server is read
 * only up to its first line. Log capture is separate: it swaps spdlog's process-wide default
 * logger.
 */
#pragma once

// The scripted QUIC server of tests/peers/quic, run as a child process on 127.0.0.1, the C++
// server of bench/ where a build has it, and the certificates they present, made once per test
// process with openssl and removed with it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

// POSIX leaves this declaration to the program. Passing it to the spawn calls gives the server the
// test's own environment.
extern char** environ;

namespace pelloran_core::testing {

// Owns its folder (private keys among its files): the folder goes when the object goes, which
// for the one of `get` is when the test process ends, whether its tests passed or failed.
struct TestCertificates {
    std::string dir;
    std::string ca;          // the CA that tests trust
    std::string server_cert; // for 127.0.0.1, ::1 and localhost, from `ca`
    std::string server_key;
    std::string rogue_cert; // the same names, from a CA nobody trusts
    std::string rogue_key;
    std::string wrong_name_cert; // from `ca`, but only for wrong-name.invalid
    std::string wrong_name_key;

    // The first call runs openssl for every certificate; later calls return the same object. If
    // the constructor throws, the static stays unset and the next call tries again.
    static const TestCertificates& get()
    {
        static const TestCertificates certs;
        return certs;
    }

    // A copy would remove the same folder a second time, while the other object still names its
    // files.
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
    ~TestCertificates()
    {
        // With an error_code, remove_all reports a failed removal through it instead of throwing
        // out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

private:
    TestCertificates()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/pelloran-quic-certs-XXXXXX";
        if (!mkdtemp(pattern)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        // The destructor does not run for an object whose constructor threw, so a half-filled
        // folder is removed here before the error goes on.
        try {
            make();
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            throw;
        }
    }

    // The command goes through the shell unquoted, so the names and paths in it must hold no
    // spaces or shell characters. Its output is discarded; the exception carries only the command
    // text.
    static void run(const std::string& command)
    {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            throw std::runtime_error("certificate set-up failed: " + command);
        }
    }

    // The order matters: signing a leaf reads its issuer's .pem and .key, so both CAs are made
    // first.
    void make()
    {
        TestCertificates& c = *this;
        const std::string d = c.dir + "/";
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        auto make_ca = [&](const std::string& name) {
            run("openssl req -x509 " + ec + " -keyout " + d + name + ".key -out " + d + name +
                ".pem -days 2 -subj /CN=" + name + " -addext basicConstraints=critical,CA:TRUE" +
                " -addext keyUsage=critical,keyCertSign,cRLSign");
        };
        // Takes three steps: write the extensions file, make a key with a signing request, then
        // let the issuer sign it. The host names come from `san` through the extensions file; the
        // request itself carries only a common name.
        auto make_leaf = [&](const std::string& name, const std::string& issuer, const std::string& san) {
            // The temporary stream is closed at the end of this statement, so the file is complete
            // when openssl reads it below.
            std::ofstream(d + name + ".ext") << "subjectAltName=" << san
                                             << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature"
                                                "\nextendedKeyUsage=serverAuth\n";
            run("openssl req " + ec + " -keyout " + d + name + ".key -out " + d + name +
                ".csr -subj /CN=" + name);
            // -CAcreateserial makes the issuer's serial number file if there is none yet; "server"
            // and "wrong-name" share trusted-ca and so its file.
            run("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer +
                ".key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + name + ".ext");
        };
        make_ca("trusted-ca");
        make_ca("rogue-ca");
        const std::string loopback = "IP:127.0.0.1,IP:::1,DNS:localhost";
        make_leaf("server", "trusted-ca", loopback);
        make_leaf("rogue", "rogue-ca", loopback);
        make_leaf("wrong-name", "trusted-ca", "DNS:wrong-name.invalid");
        c.ca = d + "trusted-ca.pem";
        c.server_cert = d + "server.pem";
        c.server_key = d + "server.key";
        c.rogue_cert = d + "rogue.pem";
        c.rogue_key = d + "rogue.key";
        c.wrong_name_cert = d + "wrong-name.pem";
        c.wrong_name_key = d + "wrong-name.key";
    }
};

// Makes the test CA the only trusted root for connections made after this call.
inline void trust_test_ca()
{
    // The final 1 replaces a value already set. The change holds for the whole process and is not
    // undone here, and servers spawned later inherit it.
    setenv("SSL_CERT_FILE", TestCertificates::get().ca.c_str(), 1);
}

struct PeerOptions {
    std::string script = R"({"connections":[[]]})";
    std::string host = "127.0.0.1";
    std::string alpn = "quorvalin-alerts";
    // Left empty, both `cert` and `key` are replaced by the good server pair, so a key given
    // without a certificate is not used.
    std::string cert;
    std::string key;
    int port = 0;
    // The credit for each stream the client opens; negative for the server's default.
    int control_window = -1;
    // The idle timeout the server asks for; 0 for the server's default.
    int max_idle_ms = 0;
};

// One run of server.mjs. Its event lines (see server.mjs) are collected as they come.
class QuicPeer {
public:
    explicit QuicPeer(PeerOptions options)
    {
        const auto& certs = TestCertificates::get();
        if (options.cert.empty()) {
            options.cert = certs.server_cert;
            options.key = certs.server_key;
        }
        // The process id and the counter keep names apart between peers, and between a test
        // process and a forked child using the same folder.
        script_path_ =
            certs.dir + "/script-" + std::to_string(getpid()) + "-" + std::to_string(counter()++) + ".json";
        std::ofstream(script_path_) << options.script;

        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server's standard output becomes the pipe. Both original descriptors are then closed
        // in the child, leaving descriptor 1 as its only hold on the pipe.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string server = std::string(PELLORAN_SOURCE_DIR) + "/tests/peers/quic/server.mjs";
        std::vector<std::string> args = {"node",   server,       "--cert",   options.cert,
                                         "--key",  options.key,  "--script", script_path_,
                                         "--host", options.host, "--port",   std::to_string(options.port),
                                         "--alpn", options.alpn};
        if (options.control_window >= 0) {
            args.insert(args.end(), {"--control-window", std::to_string(options.control_window)});
        }
        if (options.max_idle_ms > 0) {
            args.insert(args.end(), {"--max-idle-ms", std::to_string(options.max_idle_ms)});
        }
        // These pointers reach into the strings of `args`, which must not change or grow from here
        // until the spawn call.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its write end: while it stayed open, the reader would never see
        // the end of output after the server's death, and joining it would hang.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start node");
        }
        // The thread takes over the read end and closes it when the output ends.
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
        const auto listening = wait_for("listening ", std::chrono::seconds(20));
        if (!listening) {
            throw std::runtime_error("the QUIC peer did not start");
        }
        // "listening " is ten characters long, so "listening 4433" gives 4433.
        port_ = std::stoi(listening->substr(10));
    }

    QuicPeer(const QuicPeer&) = delete;
    QuicPeer& operator=(const QuicPeer&) = delete;

    ~QuicPeer() { stop(); }

    // Ends the server at once, without a word to its clients.
    void stop()
    {
        // Kill first, join after: the server's death closes the pipe, which is what lets the
        // reader finish. SIGKILL also ends a frozen process. Resetting the pid makes a second
        // call, such as the destructor's, harmless, and the lines collected stay readable.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    // Stops the server's process where it is, as a frozen host would: nothing more is sent or
    // answered. `stop` still ends it.
    void freeze()
    {
        // The stopped process keeps its end of the pipe open, so the reader goes on waiting and
        // `ended_` stays false.
        if (pid_ > 0) {
            kill(pid_, SIGSTOP);
        }
    }

    int port() const { return port_; }

    // The first line starting with `prefix` after the `skip` earlier ones, waiting for it.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout,
                                        std::size_t skip = 0)
    {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        // The condition is checked before any waiting, so a line that came earlier is found at
        // once. Only matching lines count towards `skip`: with prefix "closed " and skip 1, the
        // lines "closed 0", "auth 1", "closed 1" give "closed 1".
        cv_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& line : lines_) {
                if (line.rfind(prefix, 0) == 0 && seen++ == skip) {
                    found = line;
                    return true;
                }
            }
            // Once the output has ended no further line can come, so the wait stops early and
            // returns nothing.
            return ended_;
        });
        return found;
    }

    // Returns what has arrived so far without waiting; to be sure of a line, use `wait_for` first.
    std::vector<std::string> lines_with(const std::string& prefix)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Each pair of digits makes one byte, so "6f6b" gives "ok". An odd last digit is dropped.
    static std::string from_hex(const std::string& hex)
    {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    }

    // The text of the last hex field of `line`.
    static std::string hex_field(const std::string& line)
    {
        // For "closed 0 1 0 73687574646f776e" this decodes to "shutdown". Without a space, npos +
        // 1 wraps to 0 and the whole line is decoded.
        const auto space = line.rfind(' ');
        return from_hex(line.substr(space + 1));
    }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }

    // Runs on `reader_`. A read may end in the middle of a line, so the rest waits in `pending`:
    // "a\nb" stores "a" and keeps "b" for the next read. Text after the last line feed is not
    // stored when the output ends.
    void read_lines(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
        close(fd);
        // Setting the flag under the lock keeps a waiter from checking it, missing the
        // notification and then sleeping out its whole timeout.
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string script_path_;
    std::thread reader_;
    // Guards `lines_` and `ended_`, which the reader thread writes and the test's thread reads.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

#ifdef QUIC_FLOOD_PEER
struct FloodPeerOptions {
    // One server message per line: BEGIN first, ENDMK last, then the rows (bench/quic_flood_peer.cpp).
    std::vector<std::string> messages = {"BEGIN", "ENDMK", "row"};
    int count = 0;
    int port = 0;
    std::string reset_secret;
};

// One run of the C++ server of bench/quic_flood_peer.cpp, with the test certificates.
class FloodPeer {
public:
    // Needs no reader thread: it blocks until the server's first line or the end of its output,
    // then closes the pipe.
    explicit FloodPeer(const FloodPeerOptions& options)
    {
        const auto& certs = TestCertificates::get();
        const std::string messages =
            certs.dir + "/messages-" + std::to_string(getpid()) + "-" + std::to_string(counter()++) + ".txt";
        {
            std::ofstream out(messages);
            for (const auto& m : options.messages) {
                out << m << "\n";
            }
        }
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> args = {QUIC_FLOOD_PEER,
                                         "--cert",
                                         certs.server_cert,
                                         "--key",
                                         certs.server_key,
                                         "--messages",
                                         messages,
                                         "--count",
                                         std::to_string(options.count),
                                         "--port",
                                         std::to_string(options.port)};
        if (!options.reset_secret.empty()) {
            args.insert(args.end(), {"--reset-secret", options.reset_secret});
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, QUIC_FLOOD_PEER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without this, a server that exits before printing a line would leave the read below
        // waiting forever.
        close(fds[1]);
        std::string line;
        char c = 0;
        // Testing `rc` first skips reading when nothing was spawned. Reading single bytes stops
        // exactly at the line feed.
        while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        close(fds[0]);
        if (rc != 0 || line.rfind("PORT ", 0) != 0) {
            // A throwing constructor gets no destructor call, so the child is killed and reaped
            // here.
            stop();
            throw std::runtime_error("the C++ QUIC peer did not start");
        }
        // Skips the five characters of "PORT ".
        port_ = std::stoi(line.substr(5));
    }

    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;
    ~FloodPeer() { stop(); }

    // Ends the server at once, without a word to its client.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};
#endif

// Every log line written while it exists, with its level.
class LogCapture {
public:
    // Only messages sent through spdlog's default logger are caught. Since that logger is global,
    // captures that overlap must be destroyed in reverse order of creation, or the wrong logger is
    // put back.
    LogCapture()
    {
        sink_ = std::make_shared<Sink>();
        auto logger = std::make_shared<spdlog::logger>("quic-test", sink_);
        // A new spdlog logger starts at info level, which would drop the DEBUG lines tests look
        // for.
        logger->set_level(spdlog::level::trace);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "LEVEL text" lines, in order.
    std::vector<std::string> lines() const { return sink_->snapshot(); }

    // Compares the whole line, level included, as in "INFO QUIC alerts: authenticated". It
    // searches a copy, so other threads may go on logging meanwhile.
    bool has(const std::string& line) const
    {
        for (const auto& l : lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    bool has_prefix(const std::string& prefix) const
    {
        for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (has_prefix(prefix)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A last look catches a line logged during the final sleep; with a limit of zero it is the
        // only look.
        return has_prefix(prefix);
    }
    std::string dump() const
    {
        std::string out;
        for (const auto& l : lines()) {
            out += l + "\n";
        }
        return out;
    }

private:
    // base_sink holds its mutex while it calls `sink_it_`, so that method must not lock it again.
    // `snapshot` is called from outside and takes the lock itself.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> snapshot()
        {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            std::string level(spdlog::level::to_string_view(msg.level).data(),
                              spdlog::level::to_string_view(msg.level).size());
            for (auto& c : level) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            // spdlog's name for this level is "warning"; tests expect "WARN".
            if (level == "WARNING") {
                level = "WARN";
            }
            // The payload is the message before any pattern is applied, so it has no time stamp
            // and can be compared exactly.
            lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    // Shared with the logger, so the captured lines can be read here while the logger writes to
    // the same sink.
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace pelloran_core::testing
