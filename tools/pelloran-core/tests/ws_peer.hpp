/*
 * Runs a Python server as a child process for the life of an object, makes throwaway certificates
 * with the openssl tool, and swaps spdlog's default logger for one that keeps its lines in memory.
 * The scenario reaches the child as a file named on its command line, the port comes back through
 * a pipe, and the recorded events are read afresh from a file at each query. Files live in a
 * temporary folder owned by the object that made them, so destructors do the tidying. Waits for
 * records, for log lines and for the child's exit share one polling loop.
 */
#pragma once

// Test helpers around the scriptable WebSocket peer (tests/peers/ws_server.py): start it with a
// scenario, read back what it recorded, and capture what the consumer logs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

extern char** environ;

namespace pelloran_test {

using json = nlohmann::json;

// A scratch folder removed with the object.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "pelloran-ws-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Asks every 10 ms on the caller's thread and once more after the deadline, so even a limit of
// zero asks once. A slow condition can overrun the limit, since it is never interrupted.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// One run of the peer on 127.0.0.1 with a free port; stopped (by its process id) with the object.
class WsPeer {
public:
    struct Tls {
        std::string cert;
        std::string key;
    };

    explicit WsPeer(const json& scenario, std::optional<Tls> tls = std::nullopt)
    {
        const std::string scenario_file = dir_.file("scenario.json");
        record_ = dir_.file("record.jsonl");
        // The unnamed stream closes at the end of this statement, so the scenario is written out
        // before the child starts.
        std::ofstream(scenario_file) << scenario.dump();

        std::vector<std::string> args{
            "/usr/bin/python3", std::string(PELLORAN_SOURCE_DIR) + "/tests/peers/ws_server.py",
            "--scenario",       scenario_file,
            "--record",         record_};
        if (tls) {
            args.insert(args.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
        }
        // These pointers lead into the strings of args, which must not change or go away before
        // the spawn; posix_spawn finds the end of the list by the null pointer.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        int out[2];
        // Close-on-exec keeps both pipe ends out of the child's program; the duplicate made on its
        // standard output does not inherit the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the WebSocket peer");
        }
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a child that dies early gives end of file at once
        // instead of using up the whole ten seconds.
        close(out[1]);
        stdout_ = out[0];

        // "PORT <n>" once it listens.
        std::string line;
        // Each poll waits at most 100 ms so that the deadline is looked at again even when the
        // child stays silent. The line may arrive in pieces, hence the appending until a newline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[64];
                const ssize_t n = read(stdout_, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                line.append(buf, static_cast<std::size_t>(n));
            }
        }
        // rfind from position 0 is a prefix test. For "PORT 4300" and a newline, substr(5) leaves
        // "4300" and the newline, and stoi stops at the latter.
        if (line.rfind("PORT ", 0) != 0) {
            // No destructor runs for an object whose constructor throws, so the child and the pipe
            // must be released here.
            stop();
            throw std::runtime_error("the WebSocket peer did not start: " + line);
        }
        port_ = std::stoi(line.substr(5));
    }

    ~WsPeer() { stop(); }
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    int port() const { return port_; }

    // A record file that does not exist yet gives an empty list, as the stream then yields no
    // lines.
    std::vector<json> records() const
    {
        std::vector<json> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                out.push_back(json::parse(line));
            }
        }
        return out;
    }

    // Keeps file order. A record without an "event" key gains a null one in this local copy only,
    // and does not match.
    std::vector<json> records(const std::string& event) const
    {
        std::vector<json> out;
        for (auto& r : records()) {
            if (r["event"] == event) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Counts from the start of the peer's run, not from this call: if two such events are already
    // recorded, waiting for two returns at once.
    bool wait_for(const std::string& event, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        return wait_until([&] { return records(event).size() >= count; }, limit);
    }

private:
    // Asks politely, waits up to 3 s, then kills and waits without a limit, so the child is reaped
    // either way. Resetting both members makes a second call do nothing; it also keeps kill from
    // ever getting -1, which means every process the caller may signal.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                            std::chrono::seconds(3))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (stdout_ >= 0) {
            close(stdout_);
            stdout_ = -1;
        }
    }

    // Members are destroyed after the destructor's body, so the child has ended before its
    // scenario and record files are removed.
    TempDir dir_;
    std::string record_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

// A test CA and a server certificate signed by it, made with the openssl tool.
struct TestCertificates {
    explicit TestCertificates(const std::string& subject_alt_names)
    {
        const std::string d = dir.path().string();
        const std::string script =
            "cd '" + d +
            "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=pelloran-test-ca 2>/dev/null && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost 2>/dev/null && "
            "printf 'subjectAltName=" +
            subject_alt_names +
            "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
            "-days 2 -extfile ext.cnf 2>/dev/null";
        if (std::system(script.c_str()) != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
        ca = dir.file("ca.pem");
        cert = dir.file("server.pem");
        key = dir.file("server.key");
    }

    TempDir dir;
    std::string ca;
    std::string cert;
    std::string key;
};

// Server certificates with each fault a certificate check can find, made with the openssl tool:
// all for localhost unless named otherwise, all signed by `ca` unless named otherwise.
struct FaultyCertificates {
    FaultyCertificates()
    {
        // sign takes a file name, the alternative name, the issuer and the two dates. It uses
        // "openssl ca" because that command takes explicit dates, which lets one certificate end
        // in February 2020 and another begin in 2098. They share one subject, which the CA's index
        // accepts only with unique_subject set to no. With "set -e" the first failing command ends
        // the script with a non-zero status.
        const std::string script = "cd '" + dir.path().string() + "' && " + R"(
set -e
exec 2>/dev/null
printf '[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n' > ca.cnf
touch index.txt
echo 01 > serial
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=pelloran-test-ca
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=pelloran-other-ca
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost
sign() {
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$2" > "$1.ext"
  openssl ca -batch -config ca.cnf -cert "$3.pem" -keyfile "$3.key" -in server.csr -out "$1.pem"     -startdate "$4" -enddate "$5" -extfile "$1.ext" -notext
}
echo 'unique_subject = no' > index.txt.attr
sign good DNS:localhost ca 20200101000000Z 20991231000000Z
sign expired DNS:localhost ca 20200101000000Z 20200201000000Z
sign not-yet-valid DNS:localhost ca 20980101000000Z 20991231000000Z
sign other-host DNS:other.pelloran.test ca 20200101000000Z 20991231000000Z
sign unknown-issuer DNS:localhost other-ca 20200101000000Z 20991231000000Z
openssl req -x509 -key server.key -out self-signed.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost
)";
        if (std::system(script.c_str()) != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
    }

    std::string ca() const { return dir.file("ca.pem"); }
    // One key fits every certificate: the signed ones come from a single request made with it, and
    // the self-signed one uses it directly.
    std::string key() const { return dir.file("server.key"); }
    // good, expired, not-yet-valid, other-host, unknown-issuer, self-signed
    std::string cert(const std::string& name) const { return dir.file(name + ".pem"); }

    TempDir dir;
};

// Collects every log line at every level, for checks on what the consumer wrote.
class CapturedLog {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // The default logger belongs to the whole process, so these objects must nest: each puts back
    // the one it found. The level is set because a new spdlog logger would drop trace and debug
    // lines.
    CapturedLog()
    {
        sink_ = std::make_shared<Sink>();
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_level(spdlog::level::trace);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<Line> lines() const { return sink_->snapshot(); }

    // Compares the whole message, without time or level, so a line that merely contains the text
    // is not counted.
    std::size_t count(const std::string& text) const
    {
        std::size_t n = 0;
        for (auto& l : lines()) {
            n += l.text == text ? 1 : 0;
        }
        return n;
    }
    bool has(spdlog::level::level_enum level, const std::string& text) const
    {
        for (auto& l : lines()) {
            if (l.level == level && l.text == text) {
                return true;
            }
        }
        return false;
    }
    bool has_prefix(spdlog::level::level_enum level, const std::string& prefix) const
    {
        for (auto& l : lines()) {
            if (l.level == level && l.text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    // A matching line logged before the call counts too.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        return wait_until([&] { return count(text) > 0; }, limit);
    }
    std::string dump() const
    {
        std::ostringstream out;
        for (auto& l : lines()) {
            out << spdlog::level::to_string_view(l.level).data() << " " << l.text << "\n";
        }
        return out.str();
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        // Takes the mutex that base_sink holds around sink_it_, and returns a copy, so callers can
        // walk the lines while other threads go on logging.
        std::vector<Line> snapshot()
        {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        // Runs with the base class's mutex already held; locking it again here would deadlock. The
        // payload is only a view of the logger's buffer, so the text has to be copied.
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            lines_.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace pelloran_test
