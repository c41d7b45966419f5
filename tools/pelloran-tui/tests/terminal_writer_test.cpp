#include "pelloran_tui/terminal_writer.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace pelloran_tui {
namespace {

using namespace std::chrono_literals;

// A pipe standing for a terminal that reads only when the test says so.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        close_read_end();
        if (write_end >= 0) {
            ::close(write_end);
        }
    }
    void close_read_end()
    {
        if (read_end >= 0) {
            ::close(read_end);
            read_end = -1;
        }
    }
    // Everything there is to read now.
    std::string take()
    {
        const int flags = ::fcntl(read_end, F_GETFL);
        ::fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
        std::string out;
        char buffer[65536];
        for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::fcntl(read_end, F_SETFL, flags);
        return out;
    }
};

// Gives the writer's thread a moment, and runs what it handed to the loop meanwhile.
void let_the_writer_work(boost::asio::io_context& io)
{
    std::this_thread::sleep_for(20ms);
    io.restart();
    (void)io.poll();
}

std::string numbered(char tag, std::size_t size)
{
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += tag;
        s += std::to_string(i);
        s += ';';
    }
    s.resize(size);
    return s;
}

TEST(TerminalWriter, WhatDoesNotFitWaitsAndGoesOutInOrderWithoutBlocking)
{
    boost::asio::io_context io;
    Pipe pipe;
    ASSERT_GE(pipe.write_end, 0);
    TerminalWriter writer(io.get_executor(), pipe.write_end);
    int room = 0;
    writer.on_room([&room] { ++room; });

    // Far more than a pipe holds: the call returns at once with the rest kept, and within the
    // backlog more frames still queue behind it.
    const std::string first = numbered('a', 200000);
    const std::string second = numbered('b', 1000);
    const auto started = std::chrono::steady_clock::now();
    writer.write(first);
    EXPECT_TRUE(writer.busy());
    EXPECT_FALSE(writer.backed_up());
    writer.write(second);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a write waited for the reader";
    EXPECT_FALSE(::fcntl(pipe.write_end, F_GETFL) & O_NONBLOCK) << "the shared descriptor was changed";

    // The reader takes its bytes a pipe-full at a time; the writer follows on its own.
    std::string seen;
    for (int i = 0; i < 100 && seen.size() < first.size() + second.size(); ++i) {
        seen += pipe.take();
        let_the_writer_work(io);
    }
    EXPECT_EQ(seen, first + second) << "bytes lost, doubled or out of order";
    EXPECT_TRUE(writer.drain_until(std::chrono::steady_clock::now() + 1s));
    EXPECT_FALSE(writer.busy());
    EXPECT_EQ(room, 0) << "nobody was held back";

    // A terminal that keeps up: straight out, nothing kept.
    writer.write("small");
    EXPECT_FALSE(writer.busy());
    EXPECT_EQ(pipe.take(), "small");
}

TEST(TerminalWriter, PastItsBacklogItIsBackedUpUntilTheTerminalHasTakenEnough)
{
    boost::asio::io_context io;
    Pipe pipe;
    constexpr std::size_t backlog = 100000;
    TerminalWriter writer(io.get_executor(), pipe.write_end, backlog);
    int room = 0;
    const auto loop_thread = std::this_thread::get_id();
    writer.on_room([&room, loop_thread] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread) << "the callback ran off the executor";
        ++room;
    });

    // What the pipe cannot hold waits; below the backlog it does not hold a frame back. Frames
    // small enough to be written at once fill the pipe before any waits (a larger one would
    // wait whole for the writer's thread).
    const std::string frames = numbered('a', 150000);
    for (std::size_t at = 0; at < frames.size(); at += TerminalWriter::direct_write_limit) {
        writer.write(std::string_view(frames).substr(at, TerminalWriter::direct_write_limit));
    }
    ASSERT_TRUE(writer.busy());
    EXPECT_FALSE(writer.backed_up());
    writer.write(numbered('b', 100000));
    ASSERT_TRUE(writer.backed_up()) << "more than the backlog waits";
    EXPECT_TRUE(writer.backed_up()) << "asking again offers the bytes again and changes nothing";

    // The reader takes a pipe-full at a time; once no more than the backlog waits, the writer
    // says so once.
    for (int i = 0; i < 100 && writer.busy(); ++i) {
        (void)pipe.take();
        let_the_writer_work(io);
    }
    EXPECT_FALSE(writer.busy());
    EXPECT_EQ(room, 1);
    EXPECT_FALSE(writer.backed_up());
}

TEST(TerminalWriter, KeepsTheTerminalFullWhileTheLoopIsBusyElsewhere)
{
    // Frames of a busy feed, far more than the pipe holds, written while the program's loop
    // does other work and never serves the writer: the reader still gets every byte, in order,
    // as fast as it reads.
    boost::asio::io_context io;
    Pipe pipe;
    TerminalWriter writer(io.get_executor(), pipe.write_end);
    std::string all;
    for (int i = 0; i < 2000; ++i) {
        all += numbered(static_cast<char>('a' + i % 26), 1500);
    }
    std::string seen;
    std::thread reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        char buffer[65536];
        while (seen.size() < all.size() && std::chrono::steady_clock::now() < give_up) {
            pollfd p{pipe.read_end, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                const ssize_t n = ::read(pipe.read_end, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                seen.append(buffer, static_cast<std::size_t>(n));
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        writer.write(std::string_view(all).substr(static_cast<std::size_t>(i) * 1500, 1500));
    }
    reader.join();
    EXPECT_EQ(seen.size(), all.size()) << "bytes waited for the loop to come back";
    EXPECT_TRUE(seen == all) << "bytes lost, doubled or out of order";
    EXPECT_TRUE(writer.drain_until(std::chrono::steady_clock::now() + 1s));
}

TEST(TerminalWriter, AStalledTerminalHoldsNeitherTheWritesNorTheEnd)
{
    Pipe pipe;
    // Made before the clock starts: building it 200 times took most of the second under
    // ThreadSanitizer.
    const std::string frame = numbered('s', 10000);
    const auto started = std::chrono::steady_clock::now();
    {
        boost::asio::io_context io;
        TerminalWriter writer(io.get_executor(), pipe.write_end);
        for (int i = 0; i < 200; ++i) {
            writer.write(frame);
        }
        EXPECT_TRUE(writer.busy());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the writer waited for a reader";
}

TEST(TerminalWriter, DrainGivesUpAtItsDeadlineAndAGoneReaderTakesNothing)
{
    boost::asio::io_context io;
    Pipe pipe;
    TerminalWriter writer(io.get_executor(), pipe.write_end);
    writer.write(numbered('a', 200000));
    ASSERT_TRUE(writer.busy());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.drain_until(started + 300ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 2s);

    // The reader goes away: what was kept is dropped, later writes too, and nothing waits. The
    // program ignores SIGPIPE, so a write there is an error it sees.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    pipe.close_read_end();
    EXPECT_FALSE(writer.drain_until(std::chrono::steady_clock::now() + 1s));
    EXPECT_FALSE(writer.busy());
    writer.write("more");
    EXPECT_FALSE(writer.busy());
    std::signal(SIGPIPE, previous);
}

TEST(TerminalWriter, ARegularFileIsWrittenWhereTheSharedOffsetIs)
{
    // Opened again, a file would be written from its start, over what is there.
    char path[] = "/tmp/pelloran-writer-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "before|", 7), 7);
    {
        boost::asio::io_context io;
        TerminalWriter writer(io.get_executor(), fd);
        writer.write("frame");
        EXPECT_FALSE(writer.busy());
    }
    std::string content(64, '\0');
    const ssize_t n = ::pread(fd, content.data(), content.size(), 0);
    ASSERT_GE(n, 0);
    content.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(content, "before|frame");
    ::close(fd);
    ::unlink(path);
}

TEST(TerminalWriter, WriteUntilWaitsForRoomUntilItsDeadline)
{
    Pipe pipe;
    const std::string big = numbered('e', 200000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(write_until(pipe.write_end, big, started + 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(::fcntl(pipe.write_end, F_GETFL) & O_NONBLOCK);
    const std::string taken = pipe.take();
    EXPECT_EQ(taken, big.substr(0, taken.size())) << "what went out is the start of the text";
    EXPECT_TRUE(write_until(pipe.write_end, "Pelloran stopped\n", std::chrono::steady_clock::now() + 1s));
    EXPECT_EQ(pipe.take(), "Pelloran stopped\n");
}

} // namespace
} // namespace pelloran_tui
