#include "quic_stream.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A stream's halves end once, whatever order ngtcp2's callbacks and the application's calls
// come in: what the reader is told (end, reset and its code), whether arriving bytes are kept,
// and whether the room for another server stream is still ours to return.

namespace pelloran_core {
namespace {

using Receive = QuicStream::Receive;
using Reader = QuicStream::Reader;
using Credit = QuicStream::Credit;

void apply(QuicStream& s, const std::string& step)
{
    if (step == "fin") {
        s.finish();
    } else if (step == "reset 7") {
        s.reset_by_server(7);
    } else if (step == "reset 9") {
        s.reset_by_server(9);
    } else if (step == "discard") {
        s.discard();
    } else if (step == "release") {
        s.reader = Reader::released;
    } else if (step == "announced") {
        s.announced();
    } else if (step == "credit returned") {
        s.credit = Credit::returned;
    } else {
        FAIL() << "unknown step " << step;
    }
}

TEST(QuicStream, EachSideEndsOnceWhateverTheOrder)
{
    struct Case {
        std::vector<std::string> steps;
        Receive receive;
        std::uint64_t reset_code;
        Reader reader;
        Credit credit;
    };
    const Case cases[] = {
        {{}, Receive::open, 0, Reader::reading, Credit::ngtcp2s},
        {{"fin"}, Receive::finished, 0, Reader::reading, Credit::ngtcp2s},
        // The last byte arrived: a reset after it cannot take the data back.
        {{"fin", "reset 7"}, Receive::finished, 0, Reader::reading, Credit::ngtcp2s},
        // A reset is not undone by a late end, and the latest code is the one reported.
        {{"reset 7", "fin"}, Receive::reset, 7, Reader::reading, Credit::ngtcp2s},
        {{"reset 7", "reset 9"}, Receive::reset, 9, Reader::reading, Credit::ngtcp2s},
        // Discarding ends with the release; a release is final.
        {{"discard"}, Receive::open, 0, Reader::discarding, Credit::ngtcp2s},
        {{"discard", "release"}, Receive::open, 0, Reader::released, Credit::ngtcp2s},
        {{"release", "discard"}, Receive::open, 0, Reader::released, Credit::ngtcp2s},
        // Announced by ngtcp2, the room is ours to return, once: a late announcement of a
        // stream already credited must not make it owed again.
        {{"announced"}, Receive::open, 0, Reader::reading, Credit::owed},
        {{"announced", "announced"}, Receive::open, 0, Reader::reading, Credit::owed},
        {{"credit returned", "announced"}, Receive::open, 0, Reader::reading, Credit::returned},
    };
    for (const auto& c : cases) {
        QuicStream s;
        std::string trace;
        for (const auto& step : c.steps) {
            apply(s, step);
            trace += "[" + step + "]";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(s.receive, c.receive);
        EXPECT_EQ(s.reset_code, c.reset_code);
        EXPECT_EQ(s.reader, c.reader);
        EXPECT_EQ(s.released(), c.reader == Reader::released);
        EXPECT_EQ(s.credit, c.credit);
    }
}

} // namespace
} // namespace pelloran_core
