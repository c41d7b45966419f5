#include "pelloran_core/ring_queue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pelloran_core {
namespace {

// The values front to back.
std::vector<std::string> contents(const RingQueue<std::string>& q)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        out.push_back(q[i]);
    }
    return out;
}

// A bounded table fills its ring, then takes each new value in exchange for its oldest: the
// same order and the same values whether the bound fills the ring's slots exactly (8, where the
// slots are turned round) or leaves some free (5 of 8), and across the ring's end many times.
// The values are long enough to live on the heap, so a value lost or taken twice shows.
TEST(RingQueue, ABoundedTableTakesEachNewValueForItsOldest)
{
    const auto value = [](int i) { return "value number " + std::to_string(i) + " on the heap"; };
    for (const std::size_t bound : {std::size_t{1}, std::size_t{5}, std::size_t{8}}) {
        SCOPED_TRACE(bound);
        RingQueue<std::string> q;
        int next = 0;
        while (q.size() < bound) {
            q.push_back(value(next++));
        }
        for (int oldest = 0; next < 40; ++oldest) {
            std::string v = value(next++);
            q.push_back_take_front(v);
            EXPECT_EQ(v, value(oldest));
            ASSERT_EQ(q.size(), bound);
            EXPECT_EQ(q.back(), value(next - 1));
        }
        std::vector<std::string> expected;
        for (int i = next - static_cast<int>(bound); i < next; ++i) {
            expected.push_back(value(i));
        }
        EXPECT_EQ(contents(q), expected);
        // It stays a queue: it drains in order and takes values again.
        q.pop_front();
        q.push_back(value(next));
        expected.erase(expected.begin());
        expected.push_back(value(next));
        EXPECT_EQ(contents(q), expected);
    }
    // An empty queue has no oldest to give: the value stays where it was.
    RingQueue<std::string> empty;
    std::string v = value(1);
    empty.push_back_take_front(v);
    EXPECT_EQ(v, value(1));
    EXPECT_TRUE(empty.empty());
}

} // namespace
} // namespace pelloran_core
