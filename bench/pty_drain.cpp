// The reading end of the pseudo-terminal of bench/feeds.sh, in two uses that read the same way, so
// that a run and its ceiling differ only in who writes:
//
//   pty_drain read --fd N [--pid PID] [--mark SYMBOL]... [--sample FILE] [--timeout S]
//       drains the master side N (inherited) of the program's pty for bench/feed_run.py and
//       prints, as each happens: "begin" when the row with the symbol BEGIN reaches the screen,
//       "mark SYMBOL RSS_MB" when a marked row first does (PID's resident set at that moment),
//       and "end SECONDS FRAMES BYTES WAITED" at the row with the symbol ENDMK: the time between
//       the markers, the frames drawn in it, all bytes read and the share of that time the
//       reader found nothing to read (0 to 1). "eof BYTES" when the pty closed or the time ran
//       out before. With --sample, the first megabyte drawn after BEGIN is kept in FILE.
//
//   pty_drain drain --sample FILE --frame-bytes N [--frames F] [--label L] [--repeat K]
//       the ceiling: a child on a new pty, raw as the program sets it, writes F frames of N bytes
//       cut in turn from the sample, one write a frame, doing nothing else; this process reads
//       them as `read` does, K times, and prints the fastest:
//       "ceiling L (the pty's own drain of the program's N-byte frames): F frames in S s =
//        R frames/s; the reader waited W % of the drain[; best of K drains (R1-R2 frames/s)]"
//
// Written in C++ because the reader must not be what limits either: a Python reader that
// looked for the markers and counted the frames in every chunk took half the frames a plain
// writer put through the same pty with the reader only counting bytes (9-13k against 18-20k
// frames/s of 9 KB), so a run was measured through a slower reader than its ceiling.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_size = 1 << 16;
constexpr std::size_t sample_bytes = 1 << 20;
// The start of the table's bottom border, which every frame draws once.
constexpr std::string_view frame_end = "\xe2\x94\x94";
constexpr std::string_view begin_marker = "BEGIN";
constexpr std::string_view end_marker = "ENDMK";
// Enough of the last chunk to find a marker or a frame's end cut by a chunk's end.
constexpr std::size_t tail_bytes = 16;

std::size_t count_of(std::string_view text, std::string_view needle)
{
    std::size_t n = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size())) {
        ++n;
        at = static_cast<const char*>(hit) + needle.size();
    }
    return n;
}

bool contains(std::string_view text, std::string_view needle)
{
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

Clock::time_point seconds_from_now(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Reads a descriptor as fast as it gives, one chunk at a time, timing how long it waited with
// nothing to read. The descriptor is non-blocking while it is read, and as it was again after.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)), buffer_(read_size)
    {
        (void)::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { (void)::fcntl(fd_, F_SETFL, flags_); }

    // The next chunk, empty when the writer's side has closed or failed or `deadline` passed.
    std::string_view next(Clock::time_point deadline)
    {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n > 0) {
                return {buffer_.data(), static_cast<std::size_t>(n)};
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return {};
            }
            const auto before = Clock::now();
            if (before >= deadline) {
                return {};
            }
            pollfd p{fd_, POLLIN, 0};
            (void)::poll(&p, 1, 500);
            waited_ += seconds_between(before, Clock::now());
        }
    }

    double waited() const { return waited_; }

private:
    int fd_;
    int flags_;
    std::vector<char> buffer_;
    double waited_ = 0;
};

// What a chunk adds to the stream seen so far: frames, and whether a text shows up in it,
// including where a chunk's end cuts through either.
class Stream {
public:
    void add(std::string_view chunk)
    {
        window_.assign(tail_);
        window_.append(chunk);
        frames_in_chunk_ = count_of(window_, frame_end) - count_of(tail_, frame_end);
        const std::size_t keep = std::min(tail_bytes, window_.size());
        tail_.assign(window_, window_.size() - keep, keep);
    }
    std::size_t frames_in_chunk() const { return frames_in_chunk_; }
    bool shows(std::string_view text) const { return contains(window_, text); }

private:
    std::string tail_;
    std::string window_;
    std::size_t frames_in_chunk_ = 0;
};

double rss_mb(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct ReadOptions {
    int fd = -1;
    long pid = 0;
    std::vector<std::string> marks;
    std::string sample;
    double timeout = 300;
};

int read_run(const ReadOptions& opts)
{
    Reader reader(opts.fd);
    Stream stream;
    std::vector<bool> seen(opts.marks.size(), false);
    std::string sample;
    std::optional<Clock::time_point> begin;
    double waited_at_begin = 0;
    std::size_t frames = 0;
    std::size_t total = 0;
    const auto deadline = seconds_from_now(opts.timeout);
    int status = 1;
    for (;;) {
        const std::string_view chunk = reader.next(deadline);
        if (chunk.empty()) {
            say("eof " + std::to_string(total));
            break;
        }
        const auto now = Clock::now();
        total += chunk.size();
        stream.add(chunk);
        if (begin) {
            frames += stream.frames_in_chunk();
        }
        if (!begin && stream.shows(begin_marker)) {
            begin = now;
            waited_at_begin = reader.waited();
            say("begin");
        } else if (begin && !opts.sample.empty() && sample.size() < sample_bytes) {
            sample.append(chunk.substr(0, sample_bytes - sample.size()));
        }
        for (std::size_t i = 0; i < opts.marks.size(); ++i) {
            if (!seen[i] && stream.shows(opts.marks[i])) {
                seen[i] = true;
                char text[64];
                (void)std::snprintf(text, sizeof text, "%.1f", rss_mb(opts.pid));
                say("mark " + opts.marks[i] + " " + text);
            }
        }
        if (begin && stream.shows(end_marker)) {
            const double seconds = seconds_between(*begin, now);
            char text[160];
            (void)std::snprintf(text, sizeof text, "end %.6f %zu %zu %.6f", seconds, frames, total,
                                (reader.waited() - waited_at_begin) / seconds);
            if (!opts.sample.empty()) {
                std::ofstream(opts.sample, std::ios::binary)
                    .write(sample.data(), static_cast<std::streamsize>(sample.size()));
            }
            say(text);
            status = 0;
            break;
        }
    }
    return status;
}

struct DrainOptions {
    std::string sample;
    std::size_t frame_bytes = 0;
    std::size_t frames = 100000;
    std::string label = "pty";
    int repeat = 1;
    double timeout = 120;
};

[[noreturn]] void write_frames(int fd, const std::string& sample, const DrainOptions& opts)
{
    termios mode{};
    if (::tcgetattr(fd, &mode) == 0) {
        ::cfmakeraw(&mode);
        (void)::tcsetattr(fd, TCSANOW, &mode);
    }
    // The frames are cut in turn from the sample, so they carry the program's own bytes.
    const std::string doubled = sample + sample;
    std::size_t at = 0;
    for (std::size_t i = 0; i < opts.frames; ++i) {
        const char* frame = doubled.data() + at;
        std::size_t left = opts.frame_bytes;
        at = (at + opts.frame_bytes) % sample.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, frame, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::_exit(1);
            }
            frame += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::_exit(0);
}

struct Drained {
    double seconds;
    double waited; // share of the drain, 0 to 1
};

std::optional<Drained> drain_once(const std::string& sample, const DrainOptions& opts)
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        write_frames(slave, sample, opts);
    }
    ::close(slave);
    const std::size_t expected = opts.frames * opts.frame_bytes;
    std::size_t total = 0;
    std::size_t frames = 0;
    std::optional<Clock::time_point> begin;
    double waited = 0; // seconds, from the first chunk on
    {
        Reader reader(master);
        Stream stream;
        double waited_at_begin = 0;
        const auto deadline = seconds_from_now(opts.timeout);
        while (total < expected) {
            const std::string_view chunk = reader.next(deadline);
            if (chunk.empty()) {
                break;
            }
            if (!begin) {
                begin = Clock::now();
                waited_at_begin = reader.waited();
            }
            total += chunk.size();
            // The same work on every chunk as a run's reader does.
            stream.add(chunk);
            frames += stream.frames_in_chunk();
            (void)stream.shows(end_marker);
        }
        waited = reader.waited() - waited_at_begin;
    }
    const auto end = Clock::now();
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    ::close(master);
    // Every frame of the sample ends in the bottom border; a drain that saw none replayed
    // something else.
    if (total < expected || !begin || frames == 0) {
        std::printf(
            "ceiling %s (the pty's own drain of the program's %zu-byte frames): no figure (%zu of %zu "
            "bytes drained, %zu frames)\n",
            opts.label.c_str(), opts.frame_bytes, total, expected, frames);
        return std::nullopt;
    }
    const double seconds = seconds_between(*begin, end);
    return Drained{seconds, waited / seconds};
}

int drain(const DrainOptions& opts)
{
    std::string sample;
    if (std::FILE* in = std::fopen(opts.sample.c_str(), "rb")) {
        char block[1 << 16];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) {
            sample.append(block, n);
        }
        (void)std::fclose(in);
    }
    if (opts.frame_bytes == 0 || sample.size() < opts.frame_bytes) {
        std::printf("ceiling %s: no figure (a sample of %zu bytes for %zu-byte frames)\n", opts.label.c_str(),
                    sample.size(), opts.frame_bytes);
        return 1;
    }
    std::vector<Drained> results;
    for (int i = 0; i < opts.repeat; ++i) {
        const auto result = drain_once(sample, opts);
        if (!result) {
            return 1;
        }
        results.push_back(*result);
    }
    // A ceiling is the best the pty did: one drain can lose half its rate to where the
    // scheduler put the writer, the reader and the pty's flush work, and the program's run
    // beside it is measured against what the pty can take, not against such a slow drain.
    const auto [best, slowest] =
        std::minmax_element(results.begin(), results.end(),
                            [](const Drained& a, const Drained& b) { return a.seconds < b.seconds; });
    const double frames = static_cast<double>(opts.frames);
    std::string spread;
    if (results.size() > 1) {
        char text[96];
        (void)std::snprintf(text, sizeof text, "; best of %zu drains (%.0f-%.0f frames/s)", results.size(),
                            frames / slowest->seconds, frames / best->seconds);
        spread = text;
    }
    std::printf(
        "ceiling %s (the pty's own drain of the program's %zu-byte frames): %zu frames in %.2f s = %.0f "
        "frames/s; the reader waited %.0f %% of the drain%s\n",
        opts.label.c_str(), opts.frame_bytes, opts.frames, best->seconds, frames / best->seconds,
        100.0 * best->waited, spread.c_str());
    return 0;
}

int usage()
{
    std::fputs("usage: pty_drain read --fd N [--pid PID] [--mark SYMBOL]... [--sample FILE] [--timeout S]\n"
               "       pty_drain drain --sample FILE --frame-bytes N [--frames F] [--label L] [--repeat K]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    // Options come in pairs: a name and its value.
    if ((argc - 2) % 2 != 0) {
        return usage();
    }
    const std::string_view mode = argv[1];
    std::vector<std::pair<std::string_view, std::string>> args;
    for (int i = 2; i < argc; i += 2) {
        args.emplace_back(argv[i], argv[i + 1]);
    }
    if (mode == "read") {
        ReadOptions opts;
        for (const auto& [name, value] : args) {
            if (name == "--fd") {
                opts.fd = std::atoi(value.c_str());
            } else if (name == "--pid") {
                opts.pid = std::atol(value.c_str());
            } else if (name == "--mark") {
                opts.marks.push_back(value);
            } else if (name == "--sample") {
                opts.sample = value;
            } else if (name == "--timeout") {
                opts.timeout = std::atof(value.c_str());
            } else {
                return usage();
            }
        }
        return opts.fd < 0 ? usage() : read_run(opts);
    }
    if (mode == "drain") {
        DrainOptions opts;
        for (const auto& [name, value] : args) {
            if (name == "--sample") {
                opts.sample = value;
            } else if (name == "--frame-bytes") {
                opts.frame_bytes = std::strtoul(value.c_str(), nullptr, 10);
            } else if (name == "--frames") {
                opts.frames = std::strtoul(value.c_str(), nullptr, 10);
            } else if (name == "--label") {
                opts.label = value;
            } else if (name == "--repeat") {
                opts.repeat = std::max(1, std::atoi(value.c_str()));
            } else if (name == "--timeout") {
                opts.timeout = std::atof(value.c_str());
            } else {
                return usage();
            }
        }
        return opts.sample.empty() ? usage() : drain(opts);
    }
    return usage();
}
